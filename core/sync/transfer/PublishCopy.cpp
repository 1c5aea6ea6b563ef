// The publishing half of a copy: on the walk's thread, what staging found is reported or the
// staged file takes the destination's name, keeping a file the user changed meanwhile and the
// old destination as a generation where the item keeps them.
#include <sys/stat.h>

#include <filesystem>

#include "core/run/Refusals.h"
#include "core/sync/transfer/FileTransfer.h"
#include "core/sync/transfer/Staging.h"
#include "core/versions/Generations.h"
#include "core/versions/MadeVersions.h"
#include "core/versions/ParkGeneration.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using Utilities::LogLevel;
using Utilities::translation::translate;

bool FileTransfer::publish_apart(std::wstring const& from, std::wstring const& to,
                                 StagedFile& staged,
                                 std::optional<std::wstring> const& generation) {
  bool done = false;
  guarded(from, to, [&] {
    copied_from_.reset();
    copied_to_.reset();
    if (staged.thrown) std::rethrow_exception(staged.thrown);
    done = publish(from, to, staged);
  });
  settle_generation(to, generation, done);
  return done;
}

bool FileTransfer::withdraw_apart(std::wstring const& to, StagedFile& staged,
                                  std::optional<std::wstring> const& generation) {
  bool const placed = staged.outcome == StagedFile::Outcome::Unverified ||
                      (staged.outcome == StagedFile::Outcome::Staged && !staged.staging);
  if (placed) return false;
  staged = StagedFile();
  settle_generation(to, generation, false);
  return true;
}

bool FileTransfer::publish(std::wstring const& from, std::wstring const& to, StagedFile& staged) {
  switch (staged.outcome) {
    case StagedFile::Outcome::Cancelled:
      Utilities::log_at(LogLevel::Info, translate("copy_cancelled"), from);
      return false;
    case StagedFile::Outcome::Failed:
      report_failed_copy(from, to, staged.failure);
      return false;
    case StagedFile::Outcome::Refused:
      return false;
    case StagedFile::Outcome::Unverified:
      // A remote store has removed its own staging file or published it already; what stands
      // under the destination's name now is not proven to be this copy's, so it stays.
      report_verification_fault(from, to, staged.fault);
      return false;
    case StagedFile::Outcome::Staged:
      break;
  }
  bool const done = !staged.staging || publish_staged(from, to, staged);
  if (done) side_of(to).arrived(to);
  if (done && staged.source_seen) copied_from_.emplace(from, *staged.source_seen);
  if (done && staged.target_seen) copied_to_.emplace(to, *staged.target_seen);
  return done;
}

bool FileTransfer::publish_staged(std::wstring const& from, std::wstring const& to,
                                  StagedFile& staged) {
  Place const& to_side = side_of(to);
  Staging& staging = *staged.staging;
  CopyFailure& failure = staged.failure;
  std::filesystem::path const destination = Utilities::to_path(to);
  StagedCopy& copy = staging.copy();
  // A destination the comparison found missing (new_file, told where it was staged) is placed
  // without replacing anything: should a file have arrived there meanwhile, the rename fails
  // instead of looking for it first.
  bool const new_file = staged.new_file;
  bool const replacing = !new_file && to_side.exists(to);
  // A file that arrived since staging is replaced only once the copy's data is on disk.
  if (replacing && !staged.data_synced) {
    if (std::error_code const error = staging.sync_data()) {
      write_failed(to, failure, error);
      report_failed_copy(from, to, failure);
      return false;
    }
  }
  // A late write error of the file system shows at the latest here.
  if (int const error = copy.written.close(); error != 0) {
    write_failed(to, failure, {error, std::generic_category()});
    report_failed_copy(from, to, failure);
    return false;
  }
  if (new_file) return placed_new(from, to, staged);
  // The user may have changed the destination while the copy ran: that change is kept.
  if (changed_while_staging(to, replacing)) return false;
  std::wstring parked;
  if (replacing && flags_.fatherSonPrinciple) {
    Utilities::log_at(LogLevel::Debug, L"move_file_to_backup: " + to);
    if (fsu::FileInfoResult const reason = generations::park_refusal(to, parked); reason != 0)
      throw SyncException(
          translate("rename_error", {fsu::make_error_message(reason), to,
                                     generations::next(to, to_side.generation_storage())}));
  }
  if (PlaceFailure const published = to_side.publish(staging.name(), to, true)) {
    // The old destination takes its name back: a failed copy never leaves it only as a
    // generation.
    if (!parked.empty() && !Utilities::no_clobber::rename(Utilities::to_path(parked), destination))
      if (generations::MadeVersions* const made = generations::made_versions())
        made->forget(parked);
    failure = {published.reason, published.detail + L": " + to};
    report_failed_copy(from, to, failure);
    return false;
  }
  staging.placed();
  if (!replacing) note_unsynced(to);
  // Only a new generation can take the count over the limit; a new file costs no listing of its
  // folder (the item's periodic prune still trims generations left from earlier limits).
  if (!parked.empty()) generations::prune(to, to_side.generation_storage(), flags_.maxGenerations);
  return true;
}

bool FileTransfer::placed_new(std::wstring const& from, std::wstring const& to,
                              StagedFile& staged) {
  Staging& staging = *staged.staging;
  std::error_code const error =
      Utilities::no_clobber::rename(staging.path(), Utilities::to_path(to));
  if (error == std::errc::file_exists) return !refused(to, fsu::target_file_changed);
  if (error) {
    staged.failure = {fsu::reason_for_write_failure(error), fsu::failure_text(error) + L": " + to};
    report_failed_copy(from, to, staged.failure);
    return false;
  }
  staging.placed();
  note_unsynced(to);
  return true;
}

void FileTransfer::note_unsynced(std::wstring const& placed) const {
  if (!state_) return;
  std::filesystem::path const folder = Utilities::to_path(placed).parent_path();
  auto const [at, added] = state_->unsynced_folders.try_emplace(Utilities::from_path(folder), 0);
  // The drive the copy went to: only its own sync shows the copy lasting.
  if (struct stat st{}; added && ::stat(folder.c_str(), &st) == 0)
    at->second = static_cast<std::uint64_t>(st.st_dev);
}

void FileTransfer::report_verification_fault(std::wstring const& from, std::wstring const& to,
                                             fsu::FileInfoResult fault) const {
  log_and_report_error(
      ErrorLine{translate("copying_label"), from, to, translate("copy_verification_differs")},
      fsu::make_error_message(fault) + L": " + (fault == fsu::source_file_changed ? from : to),
      fault);
}

}  // namespace KVO_Core
