#include "core/sync/transfer/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto/Age.h"
#include "core/crypto/TargetEncryption.h"
#include "core/run/Refusals.h"
#include "core/sync/FailureGuard.h"
#include "core/sync/transfer/FileTimes.h"
#include "core/sync/transfer/LocalBlockCopy.h"
#include "core/sync/transfer/Staging.h"
#include "core/versions/Generations.h"
#include "core/versions/ParkGeneration.h"
#include "platform/FileDescriptor.h"
#include "utilities/FileTime.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool differs(ObservedFile const& a, ObservedFile const& b) {
  return a.size != b.size || !Utilities::file_time::equal(a.mtime, b.mtime);
}

// The remote folder of a path: through its last "/", else the account prefix ("name:").
std::wstring remote_folder_of(std::wstring const& path) {
  std::size_t const slash = path.rfind(L'/');
  if (slash != std::wstring::npos) return path.substr(0, slash + 1);
  std::size_t const colon = path.find(L':');
  return colon == std::wstring::npos ? std::wstring() : path.substr(0, colon + 1);
}

// The failure texts name the destination, not its staging name.
void name_destination(CopyFailure& failure, std::wstring const& staged, std::wstring const& to) {
  if (failure.message.size() >= staged.size() &&
      failure.message.compare(failure.message.size() - staged.size(), staged.size(), staged) == 0)
    failure.message.replace(failure.message.size() - staged.size(), staged.size(), to);
}

std::error_code datasynced(int fd) {
  return ::fdatasync(fd) == 0 ? std::error_code() : last_error();
}

// Data of a file that replaces another must be on disk before the rename makes it visible.
std::error_code synced(std::filesystem::path const& path) {
  platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file || ::fdatasync(file.get()) != 0) return last_error();
  if (int const error = file.close(); error != 0) return {error, std::generic_category()};
  return {};
}

}  // namespace

StagedFile::StagedFile() = default;
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;
StagedFile::~StagedFile() = default;

FileTransfer::FileTransfer(SyncFlags const& flags, Sides sides, SyncState* state)
    : flags_(flags), sides_(std::move(sides)), state_(state) {}

Place const& FileTransfer::side_of(std::wstring const& path) const {
  return side_holding(sides_, path);
}

bool FileTransfer::block_copied(Place const& from_side, Place const& to_side) const {
  return from_side.compares_content() && to_side.stages_locally() && !flags_.encryptTarget;
}

std::optional<std::pair<std::wstring, ObservedFile>> FileTransfer::take_copied_source() {
  return std::exchange(copied_from_, std::nullopt);
}

std::optional<std::pair<std::wstring, ObservedFile>> FileTransfer::take_copied_target() {
  return std::exchange(copied_to_, std::nullopt);
}

std::optional<ObservedFile> const* FileTransfer::seen(std::wstring const& path) const {
  if (!compared_) return nullptr;
  if (path == compared_->source) return &compared_->source_seen;
  if (path == compared_->target) return &compared_->target_seen;
  return nullptr;
}

bool FileTransfer::target_changed(std::wstring const& destination) const {
  std::optional<ObservedFile> const* before = seen(destination);
  if (!before) return false;
  Place const& side = side_of(destination);
  if (side.stages_locally()) {
    // A local copy onto a destination found missing is placed by a rename that replaces
    // nothing (placed_new): that rename is the look at whether a file arrived meanwhile.
    Place const& other = &side == sides_.source.get() ? *sides_.target : *sides_.source;
    if (!before->has_value() && block_copied(other, side)) return false;
    return changed_while_staging(destination);
  }
  if (!flags_.twoWaySync) return false;
  return changed_since(*before, destination, side.observe(destination));
}

bool FileTransfer::changed_while_staging(std::wstring const& destination, bool lstat_found) const {
  std::optional<ObservedFile> const* before = seen(destination);
  if (!before) return false;
  // What observing would give, without its lines and its volume search for a destination that
  // is still missing: a path that stat cannot find is no file either way, nor one that lstat
  // could not find.
  struct stat st {};
  std::optional<ObservedFile> now;
  if (lstat_found && ::stat(Utilities::to_path(destination).c_str(), &st) == 0)
    now = side_of(destination).observe(destination);
  return changed_since(*before, destination, now);
}

bool FileTransfer::changed_since(std::optional<ObservedFile> const& before,
                                 std::wstring const& destination,
                                 std::optional<ObservedFile> const& now) const {
  bool const changed = before.has_value() != now.has_value() || (now && differs(*before, *now));
  return changed && refused(destination, fsu::target_file_changed);
}

void FileTransfer::guarded(std::wstring const& from, std::wstring const& to,
                           std::function<void()> const& step) const {
  guard_failures(
      step, [](std::filesystem::filesystem_error const& e) { log_and_report_error(e); },
      [&](std::wstring const& what) {
        log_and_report_error(ErrorLine{translate("copying_label"), from, to, what}, what);
      },
      [&] {
        log_and_report_error(
            ErrorLine{translate("copying_label"), from, to, translate("unknown_error")},
            translate("unknown_copy_error") + from + L" -> " + to);
      });
}

StagedFile FileTransfer::stage_logged(std::wstring const& from, std::wstring const& to, bool back) {
  Utilities::log_at(LogLevel::Debug, "save_copy_file");
  return stage(from, to, back);
}

bool FileTransfer::copy(std::wstring const& from, std::wstring const& to, bool back) {
  std::optional<std::wstring> generation;
  bool done = false;
  guarded(from, to, [&] {
    generation = pre_copy(to);
    copied_from_.reset();
    copied_to_.reset();
    StagedFile staged = stage_logged(from, to, back);
    done = publish(from, to, staged);
  });
  settle_generation(to, generation, done);
  return done;
}

void FileTransfer::settle_generation(std::wstring const& to,
                                     std::optional<std::wstring> const& generation,
                                     bool done) const {
  if (!generation) return;
  // Only a replaced file makes room among the generations; after a failed or stopped copy
  // the old file takes its own name again.
  if (done)
    generations::prune(to, side_of(to).generation_side(), flags_.maxGenerations);
  else if (PlaceFailure failure;
           !side_of(to).exists(to) && side_of(to).rename(*generation, to, failure) != Renamed::Done)
    Utilities::log_at(LogLevel::Error, translate("rename_error", {translate("remote_rename_error"),
                                                                  *generation, to}));
}

std::optional<std::wstring> FileTransfer::pre_copy(std::wstring const& destination) {
  // A destination staged locally becomes its generation only once its replacement is verified,
  // right before the replacement takes its name (publish_staged).
  Place const& side = side_of(destination);
  if (side.stages_locally() || !flags_.fatherSonPrinciple) return std::nullopt;
  Utilities::log_at(LogLevel::Debug, L"move_remote_file_to_backup: " + destination);
  PlaceListing const listing = side.list(remote_folder_of(destination));
  std::set<std::wstring> names;
  for (PlaceEntry const& entry : listing.entries) names.insert(entry.name);
  // Without a full listing the next number is a guess that could hit an older generation.
  if (!listing.complete)
    throw SyncException(
        translate("rename_error", {fsu::make_error_message(listing.failure.reason), destination,
                                   generations::next(destination, names)}));
  if (names.count(generations::file_name_of(destination)) == 0) return std::nullopt;
  std::wstring const generation = generations::next(destination, names);
  PlaceFailure failure;
  if (side.rename(destination, generation, failure) != Renamed::Done)
    throw SyncException(
        translate("rename_error", {translate("remote_rename_error"), destination, generation}));
  return generation;
}

StagedFile FileTransfer::stage(std::wstring const& from, std::wstring const& to, bool back) {
  Place const& from_side = side_of(from);
  Place const& to_side = side_of(to);
  std::optional<ObservedFile> const* before = seen(from);
  // A source seen only through a listing is known by what its read brings.
  bool const listed_only = before && ((compared_->target_listed && from == compared_->target) ||
                                      (compared_->source_listed && from == compared_->source));
  StagedFile staged;
  if (checked_where_staged(from, to) && refused_before_staging(from, to)) {
    staged.outcome = StagedFile::Outcome::Refused;
    return staged;
  }
  staged.source_seen = listed_only ? std::nullopt : (before ? *before : from_side.observe(from));
  // A destination staged locally is written under its staging name; a store that stages its
  // writes itself publishes them as the last step of the transfer.
  if (to_side.stages_locally()) staged.staging = std::make_unique<Staging>(to);
  std::wstring const& written = staged.staging ? staged.staging->name() : to;
  CopyResult result;
  if (block_copied(from_side, to_side)) {
    StagedCopy& copy = staged.staging->copy();
    if (opened_source_ && opened_source_->first == from) copy = std::move(opened_source_->second);
    opened_source_.reset();
    result = staged_copy(from, written, copy, staged.failure);
  } else {
    result = transfer(from_side, from, to_side, written, staged.failure);
  }
  // A failed or stopped transfer did not touch the old destination: it stays.
  if (result == CopyResult::Cancelled) {
    staged.outcome = StagedFile::Outcome::Cancelled;
    return staged;
  }
  if (result == CopyResult::Failed) {
    // A store that found its staged copy unlike what was sent, or the source changed while it
    // was sent, removed only that copy.
    fsu::FileInfoResult const reason = staged.failure.reason;
    if (!to_side.stages_locally() &&
        (reason == fsu::file_size_mismatch || reason == fsu::source_file_changed)) {
      staged.outcome = StagedFile::Outcome::Unverified;
      staged.fault = reason;
      return staged;
    }
    name_destination(staged.failure, written, to);
    staged.outcome = StagedFile::Outcome::Failed;
    return staged;
  }
  // A read that succeeded brought the whole file with its time: what arrived is the source as
  // it stood when read.
  if (listed_only) {
    staged.source_seen = to_side.observe(written);
    if (!staged.source_seen) {
      staged.outcome = StagedFile::Outcome::Unverified;
      staged.fault = fsu::file_size_mismatch;
      return staged;
    }
  }
  // The bytes read back from the staging file equal those read from the source: with the
  // source still as compared, that is the verification.
  std::optional<ObservedFile> const& source_seen = staged.source_seen;
  bool const verified =
      staged.staging && staged.staging->copy().verified && source_seen &&
      source_seen->size == static_cast<std::uint64_t>(staged.staging->copy().source_status.st_size);
  staged.fault = verified ? source_change(from, source_seen)
                          : copy_fault(from, written, source_seen,
                                       to_side.stages_locally() ? nullptr : &staged.target_seen);
  staged.outcome = staged.fault ? StagedFile::Outcome::Unverified : StagedFile::Outcome::Staged;
  if (staged.outcome == StagedFile::Outcome::Staged && staged.staging) {
    give_rights_and_time(from, to, staged, back);
    settle_written(to, staged);
  }
  return staged;
}

void FileTransfer::give_rights_and_time(std::wstring const& from, std::wstring const& to,
                                        StagedFile& staged, bool back) {
  Place const& from_side = side_of(from);
  // Rights and time are carried from a side that keeps them; a copy from a store brings the
  // store's own.
  if (!from_side.keeps_rights_and_times()) return;
  Staging& staging = *staged.staging;
  // A local copy leaves its file open: rights, time and sync go to the descriptor.
  StagedCopy& copy = staging.copy();
  bool const open = static_cast<bool>(copy.written);
  if (open)
    carry_rights(to, staging.name(), copy);
  else
    carry_rights(from, to, staging.name());
  std::optional<ObservedFile> const stamp =
      staged.source_seen ? staged.source_seen : from_side.observe(from);
  if (!stamp) return;
  fsu::FileInfoResult const reason =
      back   ? set_last_write_time(staging.path(), stamp->mtime, true)
      : open ? fsu::write_time_refusal(copy.written.get(), stamp->mtime)
             : side_of(to).set_time(staging.name(), stamp->mtime).reason;
  time_refused(to, reason);
}

void FileTransfer::settle_written(std::wstring const& to, StagedFile& staged) const {
  // Where copies are staged apart this runs on a worker, so the walk's thread waits for no disk.
  StagedCopy& copy = staged.staging->copy();
  bool const open = static_cast<bool>(copy.written);
  std::optional<ObservedFile> const* before = seen(to);
  if (open && before && !before->has_value()) {
    // Placed without replacing anything, so nothing waits for its data: a late write error of
    // the file system shows at this close.
    if (int const error = copy.written.close(); error != 0) {
      write_failed(to, staged.failure, {error, std::generic_category()});
      staged.outcome = StagedFile::Outcome::Failed;
      return;
    }
    staged.new_file = true;
    return;
  }
  if (!side_of(to).exists(to)) return;
  if (std::error_code const error =
          open ? datasynced(copy.written.get()) : synced(staged.staging->path())) {
    write_failed(to, staged.failure, error);
    staged.outcome = StagedFile::Outcome::Failed;
    return;
  }
  staged.data_synced = true;
}

bool FileTransfer::checked_where_staged(std::wstring const& from, std::wstring const& to) const {
  return block_copied(side_of(from), side_of(to));
}

bool FileTransfer::stages_apart(std::wstring const& from, std::wstring const& to) const {
  Place const& from_side = side_of(from);
  Place const& to_side = side_of(to);
  if (block_copied(from_side, to_side)) return true;
  return !flags_.encryptTarget && from_side.remote() != to_side.remote() &&
         to_side.copies_at_once();
}

bool FileTransfer::prepare_apart(std::wstring const& from, std::wstring const& to,
                                 std::optional<std::wstring>& generation) {
  bool prepared = false;
  guarded(from, to, [&] {
    generation = pre_copy(to);
    prepared = true;
  });
  return prepared;
}

StagedFile FileTransfer::stage_apart(std::wstring const& from, std::wstring const& to, bool back) {
  try {
    return stage_logged(from, to, back);
  } catch (...) {
    StagedFile staged;
    staged.thrown = std::current_exception();
    return staged;
  }
}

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
  // A local copy leaves its file open: its sync goes to the descriptor.
  StagedCopy& copy = staging.copy();
  bool const open = static_cast<bool>(copy.written);
  // A destination the comparison found missing (new_file, told where it was staged) is placed
  // without replacing anything: should a file have arrived there meanwhile, the rename fails
  // instead of looking for it first.
  bool const new_file = staged.new_file;
  bool const replacing = !new_file && to_side.exists(to);
  // A file that arrived since staging is replaced only once the copy's data is on disk.
  if (replacing && !staged.data_synced) {
    if (std::error_code const error =
            open ? datasynced(copy.written.get()) : synced(staging.path())) {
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
      throw SyncException(translate(
          "rename_error",
          {fsu::make_error_message(reason), to, generations::next(to, to_side.generation_side())}));
  }
  if (PlaceFailure const published = to_side.publish(staging.name(), to, true)) {
    // The old destination takes its name back: a failed copy never leaves it only as a
    // generation.
    if (!parked.empty()) Utilities::no_clobber::rename(Utilities::to_path(parked), destination);
    failure = {published.reason, published.detail + L": " + to};
    report_failed_copy(from, to, failure);
    return false;
  }
  staging.placed();
  if (!replacing) note_unsynced(to);
  // Only a new generation can take the count over the limit; a new file costs no listing of its
  // folder (the item's periodic prune still trims generations left from earlier limits).
  if (!parked.empty()) generations::prune(to, to_side.generation_side(), flags_.maxGenerations);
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
  if (state_)
    state_->unsynced_folders.insert(Utilities::from_path(Utilities::to_path(placed).parent_path()));
}

void FileTransfer::report_verification_fault(std::wstring const& from, std::wstring const& to,
                                             fsu::FileInfoResult fault) const {
  log_and_report_error(
      ErrorLine{translate("copying_label"), from, to, translate("copy_verification_differs")},
      fsu::make_error_message(fault) + L": " + (fault == fsu::source_file_changed ? from : to),
      fault);
}

fsu::FileInfoResult FileTransfer::copy_fault(std::wstring const& from, std::wstring const& to,
                                             std::optional<ObservedFile> const& source_seen,
                                             std::optional<ObservedFile>* looked) const {
  Place const& from_side = side_of(from);
  Place const& to_side = side_of(to);
  bool const by_content = from_side.compares_content() && to_side.compares_content();
  // An upload whose answer proved its size needs no look at what arrived; its time is not
  // compared here.
  std::optional<std::uint64_t> const proved = by_content ? std::nullopt : to_side.written_size(to);
  std::optional<ObservedFile> const written =
      proved ? std::optional(ObservedFile{*proved, {}})
             : (by_content ? std::nullopt : to_side.observe(to));
  if (looked && !proved) *looked = written;
  // A download that arrived with the size and time compared read the source as compared: the
  // store's answer to the read says so without another look.
  bool const as_compared = !from_side.compares_content() && to_side.stages_locally() &&
                           !flags_.encryptTarget && written && source_seen &&
                           !differs(*source_seen, *written);
  if (!as_compared)
    if (fsu::FileInfoResult const changed = source_change(from, source_seen)) return changed;
  if (!by_content) {
    if (!written) return source_seen ? fsu::file_size_mismatch : fsu::no_failure;
    if (!source_seen) return fsu::no_failure;
    std::uint64_t const expected =
        flags_.encryptTarget ? age::encrypted_size(source_seen->size) : source_seen->size;
    return written->size == expected ? fsu::no_failure : fsu::file_size_mismatch;
  }
  if (flags_.encryptTarget) return encrypted_copy_fault(from, to);
  if (fsu::files_equal(from, to)) return fsu::no_failure;
  std::error_code ignored;
  auto const from_size = std::filesystem::file_size(Utilities::to_path(from), ignored);
  auto const to_size = std::filesystem::file_size(Utilities::to_path(to), ignored);
  return from_size == to_size ? fsu::checksum_mismatch : fsu::file_size_mismatch;
}

fsu::FileInfoResult FileTransfer::source_change(
    std::wstring const& from, std::optional<ObservedFile> const& source_seen) const {
  if (!source_seen) return fsu::no_failure;
  std::optional<ObservedFile> const now = side_of(from).observe(from);
  return !now || differs(*source_seen, *now) ? fsu::source_file_changed : fsu::no_failure;
}

fsu::FileInfoResult FileTransfer::encrypted_copy_fault(std::wstring const& from,
                                                       std::wstring const& to) const {
  std::error_code from_error;
  std::error_code to_error;
  auto const plain = Utilities::to_path(from);
  auto const encrypted = Utilities::to_path(to);
  auto const from_size = std::filesystem::file_size(plain, from_error);
  auto const to_size = std::filesystem::file_size(encrypted, to_error);
  if (from_error || to_error || to_size != age::encrypted_size(from_size))
    return fsu::file_size_mismatch;
  auto const [equal, decided] = target_encryption::holds(encrypted, plain);
  return decided && !equal ? fsu::checksum_mismatch : fsu::no_failure;
}

}  // namespace KVO_Core
