#include "core/sync/transfer/FileTransfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto/Age.h"
#include "core/crypto/TargetEncryption.h"
#include "core/run/Refusals.h"
#include "core/sync/common/FailureGuard.h"
#include "core/sync/sides/LocalBlockCopy.h"
#include "core/sync/transfer/FileTimes.h"
#include "core/sync/transfer/Staging.h"
#include "core/versions/Generations.h"
#include "core/versions/MadeVersions.h"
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

}  // namespace

bool observed_differs(ObservedFile const& a, ObservedFile const& b) {
  return a.size != b.size || !Utilities::file_time::equal(a.mtime, b.mtime);
}

StagedFile::StagedFile() = default;
StagedFile::StagedFile(StagedFile&&) noexcept = default;
StagedFile& StagedFile::operator=(StagedFile&&) noexcept = default;
StagedFile::~StagedFile() = default;

FileTransfer::FileTransfer(SyncFlags const& flags, PlacePair sides, SyncState* state)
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

bool FileTransfer::seen_only_listed(std::wstring const& path) const {
  return compared_ && ((compared_->target_listed && path == compared_->target) ||
                       (compared_->source_listed && path == compared_->source));
}

UploadCondition FileTransfer::upload_condition(std::wstring const& to) const {
  if (free_names_.count(to) > 0) return {UploadCondition::Standing::Nothing, 0, std::nullopt};
  std::optional<ObservedFile> const* before = seen(to);
  if (!before) return {};
  UploadCondition condition;
  if (!before->has_value()) {
    condition.standing = UploadCondition::Standing::Nothing;
    return condition;
  }
  condition.standing = UploadCondition::Standing::File;
  condition.size = (*before)->size;
  if (!seen_only_listed(to)) condition.mtime = Utilities::file_time::to_time_t((*before)->mtime);
  return condition;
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
  bool const changed =
      before.has_value() != now.has_value() || (now && observed_differs(*before, *now));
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

StagedFile FileTransfer::stage_logged(std::wstring const& from, std::wstring const& to, bool back,
                                      std::optional<std::wstring> const& generation) {
  Utilities::log_at(LogLevel::Debug, "save_copy_file");
  return stage(from, to, back, generation);
}

bool FileTransfer::copy(std::wstring const& from, std::wstring const& to, bool back) {
  std::optional<std::wstring> generation;
  bool done = false;
  guarded(from, to, [&] {
    generation = pre_copy(to);
    copied_from_.reset();
    copied_to_.reset();
    StagedFile staged = stage_logged(from, to, back, generation);
    done = publish(from, to, staged);
  });
  settle_generation(to, generation, done);
  return done;
}

void FileTransfer::settle_generation(std::wstring const& to,
                                     std::optional<std::wstring> const& generation,
                                     bool done) const {
  if (!generation) return;
  // Only a replaced file makes room among the generations. A failed or stopped upload keeps the
  // old file under its name; one cut off right after moving it to its generation could not give
  // it back.
  Place const& side = side_of(to);
  if (done) {
    if (generations::MadeVersions* const made = generations::made_versions();
        made && generation_size_)
      made->made(*generation, *generation_size_);
    generations::prune(to, side.generation_storage(), flags_.maxGenerations);
  } else if (PlaceFailure failure; !side.exists(to) && side.exists(*generation) &&
                                   side.rename(*generation, to, failure) != Renamed::Done)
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
  std::wstring const name = generations::file_name_of(destination);
  std::optional<EntryKind> standing;
  generation_size_.reset();
  for (PlaceEntry const& entry : listing.entries) {
    names.insert(entry.name);
    if (entry.name == name) {
      standing = entry.kind;
      generation_size_ = entry.size;
    }
  }
  // Without a full listing the next number is a guess that could hit an older generation.
  if (!listing.complete)
    throw SyncException(
        translate("rename_error", {fsu::make_error_message(listing.failure.reason), destination,
                                   generations::next(destination, names)}));
  if (!standing) return std::nullopt;
  // Only a file (or a link) becomes a version: a folder moved aside would be pruned with all it
  // holds.
  if (*standing != EntryKind::File && *standing != EntryKind::Link)
    throw SyncException(fsu::make_error_message(fsu::invalid_file_type) + L": " + destination);
  return generations::next(destination, names);
}

StagedFile FileTransfer::stage(std::wstring const& from, std::wstring const& to, bool back,
                               std::optional<std::wstring> const& generation) {
  Place const& from_side = side_of(from);
  Place const& to_side = side_of(to);
  std::optional<ObservedFile> const* before = seen(from);
  // A source seen only through a listing is known by what its read brings.
  bool const listed_only = before && seen_only_listed(from);
  StagedFile staged;
  if (checked_where_staged(from, to) && refused_before_staging(from, to)) {
    staged.outcome = StagedFile::Outcome::Refused;
    return staged;
  }
  staged.source_seen = listed_only ? std::nullopt : (before ? *before : from_side.observe(from));
  // A destination staged locally is written under its staging name; a store that stages its
  // writes itself publishes them as the last step of the transfer.
  if (to_side.stages_locally())
    staged.staging = std::make_unique<Staging>(to, block_copied(from_side, to_side));
  std::wstring const& written = staged.staging ? staged.staging->name() : to;
  CopyResult result;
  if (block_copied(from_side, to_side)) {
    StagedCopy& copy = staged.staging->copy();
    if (opened_source_ && opened_source_->first == from) copy = std::move(opened_source_->second);
    opened_source_.reset();
    result = staged_copy(from, written, copy, staged.failure);
  } else {
    result = transfer(from_side, from, to_side, written,
                      to_side.stages_locally() ? std::wstring() : generation.value_or(L""),
                      staged.failure);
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
  verify_staged(from, to, written, listed_only, back, staged);
  return staged;
}

void FileTransfer::give_rights_and_time(std::wstring const& from, std::wstring const& to,
                                        StagedFile& staged, bool back) {
  Place const& from_side = side_of(from);
  // Rights and time are carried from a side that keeps them; a copy from a store brings the
  // store's own, and a local file made from a store that has no bits for it gets those a local
  // copy would have.
  if (!from_side.keeps_rights_and_times()) {
    if (!from_side.brings_mode() && side_of(to).keeps_rights_and_times())
      give_local_rights(to, staged.staging->name());
    return;
  }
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
  if (std::error_code const error = staged.staging->sync_data()) {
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

StagedFile FileTransfer::stage_apart(std::wstring const& from, std::wstring const& to, bool back,
                                     std::optional<std::wstring> const& generation) {
  try {
    return stage_logged(from, to, back, generation);
  } catch (...) {
    StagedFile staged;
    staged.thrown = std::current_exception();
    return staged;
  }
}

}  // namespace KVO_Core
