#include "core/sync/file/SyncFile.h"

#include <cerrno>

#include "core/config/VolumeName.h"
#include "core/crypto/TargetEncryption.h"
#include "core/run/LeftOut.h"
#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/MoveMode.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/common/ReportedOnce.h"
#include "core/sync/decide/ConflictCopy.h"
#include "core/sync/decide/Decision.h"
#include "core/sync/decide/Renames.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/PairRecords.h"
#include "core/sync/flow/CopyPipeline.h"
#include "core/sync/flow/ReadAhead.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/sides/GuardedEntry.h"
#include "core/sync/sides/SideFolders.h"
#include "core/sync/transfer/OpenRights.h"
#include "utilities/FileTime.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;
using Result = FileDifference::Result;

namespace {

ReportedOnce dangling_links;
ReportedOnce target_newer;
ReportedOnce content_conflicts;
ReportedOnce both_modified;
ReportedOnce deleted_but_changed;
ReportedOnce empty_files;  // pairs whose empty file is not copied

std::wstring local_text(std::unique_ptr<SyncPath> const& side) {
  return side ? without_volume_spec(side->path()) : std::wstring();
}

// The UTF-8 name of path when it lies directly in folder; empty otherwise.
std::string name_in(std::wstring const& path, std::wstring const* folder) {
  if (folder == nullptr || folder->empty()) return {};
  std::size_t const start = folder->size() + (folder->back() == L'/' ? 0 : 1);
  if (path.size() <= start || path.compare(0, folder->size(), *folder) != 0 ||
      path[start - 1] != L'/' || path.find(L'/', start) != std::wstring::npos)
    return {};
  return Utilities::util::wstring_to_string(path.substr(start));
}

// A local side is asked once: a regular file that lstat finds is no link, and what lstat read
// is what the comparison needs (known set). Only a link is followed to see where it leads. In
// the walk's open folder only the name is looked up, and absent tells that it is not there.
bool leads_nowhere(std::wstring const& path, Place const& side, int folder_fd,
                   std::wstring const* folder, std::uint64_t& size,
                   std::filesystem::file_time_type& mtime,
                   Utilities::FilesystemUtil::ChangeStamp& stamp, bool& known,
                   bool* absent = nullptr) {
  bool link = false;
  if (!side.remote()) {
    std::string const name = folder_fd >= 0 ? name_in(path, folder) : std::string();
    // Left as it is by a lookup that found something other than a regular file.
    errno = 0;
    known = name.empty() ? Utilities::FilesystemUtil::regular_entry(path, size, mtime, stamp, link)
                         : Utilities::FilesystemUtil::regular_entry(folder_fd, name.c_str(), size,
                                                                    mtime, stamp, link);
    if (absent) *absent = !known && !name.empty() && errno == ENOENT;
  }
  if (link && !Utilities::FilesystemUtil::file_exists(path)) {
    if (dangling_links.insert(path))
      Utilities::log_at(LogLevel::Warning, translate("symlink_dangling") + path);
    return true;
  }
  dangling_links.erase(path);
  return false;
}

// A worker's equal reading of the pair stands for the look-up of both files: two regular files,
// so no link to follow, with what the worker found of them.
bool took_equal_reading(ReadAhead* ahead, FileDifference& d) {
  if (ahead == nullptr || d.dest_absent) return false;
  std::optional<ReadAhead::Reading> const reading = ahead->take(d.source, d.dest);
  if (!reading) return false;
  auto const known = [](Utilities::FilesystemUtil::ChangeStamp const& stamp, std::uint64_t& size,
                        std::filesystem::file_time_type& mtime,
                        Utilities::FilesystemUtil::ChangeStamp& into) {
    size = stamp.size;
    mtime = Utilities::file_time::from_unix_nanoseconds(stamp.mtime_ns);
    into = stamp;
  };
  known(reading->source, d.source_size, d.source_mtime, d.source_stamp);
  known(reading->target, d.dest_size, d.dest_mtime, d.dest_stamp);
  d.source_known = d.dest_known = true;
  d.read_equal_at = reading->start;
  d.read_settled = reading->settled;
  dangling_links.erase(d.source);
  dangling_links.erase(d.dest);
  return true;
}

// How an unresolved condition is told: a line at Info or Warning, or a refusal (an error).
enum class Told { Info, Warning, Refusal };

// Logs and reports an unresolved condition once while it lasts; other results clear it.
void once_while(ReportedOnce& set, bool holds, char const* message_id, std::wstring const& source,
                std::wstring const& target, Told told) {
  if (!holds) {
    set.erase(target);
    return;
  }
  if (!set.insert(target)) return;
  if (told != Told::Refusal) {
    Utilities::log_at(told == Told::Warning ? LogLevel::Warning : LogLevel::Info,
                      translate(message_id), source, std::wstring(L"->"), target);
    return;
  }
  log_and_report_error(translate(message_id) + L" " + source + L" <-> " + target,
                       FileInfoResult::file_conflict);
}

bool writes_to_source(PlannedAction action) {
  return action == PlannedAction::CopyToSource || action == PlannedAction::ConflictTargetWins;
}

bool is_deletion(PlannedAction action) {
  return action == PlannedAction::DeleteTarget || action == PlannedAction::DeleteSource;
}

}  // namespace

SyncFile::SyncFile(PassContext& pass, SyncItem pair, bool target_is_dir)
    : pass(pass),
      item(std::move(pair)),
      moves(move_mode(item).moves),
      target_is_dir(target_is_dir),
      transfer(item.flags, pass.sides, pass.state) {}

bool SyncFile::completes_moves() const {
  return moves && !item.flags.twoWaySync && !item.flags.syncDeletions;
}

void sync_file(PassContext& pass, std::wstring const& source, std::wstring const& target,
               std::wstring const& wildcard) {
  if (pass.dry_run && !planning()) {
    ++pass.count;
    return;
  }
  guarded_entry(source, target, [&] {
    SyncItem entry(pass.item.name, pass.item.type, source, target, wildcard, Exclusions{},
                   pass.item.flags, pass.item.compare_items);
    SyncFile job(pass, std::move(entry));
    job();
    if (std::optional<HandedCopy> copy = job.take_handed()) pass.copies->hand(std::move(*copy));
  });
}

void SyncFile::guarded_job(std::function<void()> const& job) {
  guarded_pair(side_text(item.source()), side_text(item.target()), job);
}

void SyncFile::operator()() {
  Utilities::log_at(LogLevel::Debug, L"SyncFile::operator()()");
  if (RunContext::stopping()) return;
  guarded_job([&] {
    std::wstring const source = local_text(item.source());
    std::wstring target = local_text(item.target());
    if (target_is_dir) {
      Utilities::log_at(LogLevel::Debug,
                        std::wstring(L"transfer_filename: ") + source + L" -> " + target);
      target = Utilities::util::with_trailing_char(target, L'/') + entry_name_of(source);
    }
    key = state_key(pass, source);
    FileState const* const base = file_base();
    FileDifference d(source, target, item.compare_items, item.ssh_path_type(),
                     item.flags.twoWaySync, base, item.flags.encryptTarget);
    if (pass.sent) d.sent = pass.sent->meet(key);
    d.records_copies = pass.sent != nullptr;
    OpenFolders const none;
    OpenFolders const& open = pass.folders ? *pass.folders : none;
    // Where a missing target could mean a deletion, it is looked for whatever the listing said.
    d.dest_absent = open.target_empty && !open.target_changed && base == nullptr &&
                    !name_in(target, open.target_dir).empty();
    if (!took_equal_reading(pass.read_ahead, d) &&
        (leads_nowhere(source, source_side(), open.source.get(), open.source_dir, d.source_size,
                       d.source_mtime, d.source_stamp, d.source_known) ||
         (!d.dest_absent &&
          leads_nowhere(target, target_side(), open.target.get(), open.target_dir, d.dest_size,
                        d.dest_mtime, d.dest_stamp, d.dest_known, &d.dest_absent))))
      return;
    d.settled_item = &item.name;
    d.target_time_matters = [this](std::uint64_t size) { return time_matters(size, false); };
    d.source_time_matters = [this](std::uint64_t size) { return time_matters(size, true); };
    d.sides = pass.sides;
    std::uint64_t const bytes = d();
    // Changed on a remote target since the copy: from now on protected as any newer target is.
    // A local one compares content, and its record keeps telling that another hand changed it.
    if (d.sent_outdated && !pass.dry_run && target_side().remote()) pass.sent->forget(key);
    // Found missing in its open folder just now, on a volume that is there.
    if (d.dest_absent && d.result == Result::DestNotExists) target_seen_absent_ = target;
    sync_difference(d, source, target, bytes);
  });
}

bool SyncFile::time_matters(std::uint64_t size, bool source_side) const {
  return pass.state && !pass.state->deletions_only && !pass.state->began_empty &&
         !pass.state->with_size(size, source_side).empty();
}

// Also marks the pair met in this pass.
FileState const* SyncFile::file_base() const {
  if (!pass.state) return nullptr;
  FileState const* entry = pass.state->meet(key);
  return entry && !entry->link_target ? entry : nullptr;
}

void SyncFile::leave_alone(FileDifference const& d, std::wstring const& source,
                           std::wstring const& target) {
  // A remote target changed since the service's copy is compared by size and time only, so an
  // older source would never reach it: the user is told which flag copies it.
  bool const unseen_backup = !item.flags.twoWaySync && !target_side().compares_content();
  once_while(target_newer, d.result == Result::DestModified,
             unseen_backup ? "target_newer_not_copied_remote" : "target_newer_not_copied", source,
             target, unseen_backup ? Told::Warning : Told::Info);
  // Told once in the log, but counted in every pass it lasts, for the item's state.
  if (d.result == Result::DestModified) report_target_newer(source);
  once_while(content_conflicts, d.result == Result::ContentConflict, "content_conflict_not_copied",
             source, target, Told::Refusal);
  once_while(both_modified, d.result == Result::BothModified, "both_modified_not_copied", source,
             target, Told::Refusal);
  if (d.result == Result::Equal && !pass.dry_run && source_side().keeps_rights_and_times() &&
      target_side().keeps_rights_and_times() && OpenRights::open(target))
    transfer.carry_rights(source, target);
  empty_files.erase(target);
  settle_state(d);
}

void SyncFile::sync_difference(FileDifference const& d, std::wstring const& source,
                               std::wstring const& target, std::uint64_t bytes) {
  if (not_readable(d) || too_large(d, source) || restamped(d, source, target)) return;
  std::optional<PlannedAction> const action = decide(d);
  if (!action) {
    leave_alone(d, source, target);
    return;
  }
  bool const restored =
      d.base && (d.result == Result::DestNotExists || d.result == Result::SourceNotExits);
  // A pair that is acted on no longer has an unresolved condition to report.
  target_newer.erase(target);
  content_conflicts.erase(target);
  both_modified.erase(target);
  if (!restored) {
    deleted_but_changed.erase(target);
  } else if (deleted_but_changed.insert(target)) {
    Utilities::log_at(LogLevel::Warning, translate("deleted_but_changed_kept"), source,
                      std::wstring(L"<->"), target);
  }
  if (!pass.dry_run) {
    publish_copies_before(*action, d);
    // One of them may have given the pass up: nothing decided after it is carried out.
    if (pass.copies && RunContext::stopping()) return;
  }
  if (rename_instead(*action, d, source, target) || defer_deletion(*action, d, source, target))
    return;
  if (pass.dry_run) {
    if (empty_file_skipped(d, *action)) return;
    ++pass.count;
    bool const target_bytes =
        *action == PlannedAction::CopyToSource || *action == PlannedAction::DeleteTarget ||
        *action == PlannedAction::RenameInTarget || *action == PlannedAction::ConflictTargetWins;
    plan_step(
        {item.name, *action, source, target, target_bytes ? d.dest_size : d.source_size, false});
    if (*action != PlannedAction::MoveToTarget) count_dry_pair();
    return;
  }
  // The folder of the side to be written may be gone (a restored pair, a vanished target):
  // make it before every copy, not only for restored pairs, or the copy fails on every pass.
  if (!is_deletion(*action)) {
    bool const to_source = writes_to_source(*action);
    std::wstring const& to = to_source ? source : target;
    if (to != target_seen_absent_ && !create_parent_dir(to, to_source, to_source ? target : source))
      return;
  }
  ComparedPair compared{source, target, std::nullopt, std::nullopt, d.dest_listed, d.source_listed};
  if (d.result != Result::SourceNotExits && d.result != Result::SourceDeleted)
    compared.source_seen = ObservedFile{d.source_size, d.source_mtime};
  if (d.result != Result::DestNotExists && d.result != Result::DestDeleted)
    compared.target_seen = ObservedFile{d.dest_size, d.dest_mtime};
  transfer.compared(std::move(compared));
  carry_out(*action, d, source, target, bytes);
}

bool SyncFile::empty_file_skipped(FileDifference const& d, PlannedAction action) const {
  if (is_deletion(action) || item.flags.syncEmptyFiles) return false;
  return (writes_to_source(action) ? d.dest_size : d.source_size) == 0;
}

// The guard at a dry pass's end measures its deletions against the pairs the pass would hold.
void SyncFile::count_dry_pair() {
  if (pass.state && !pass.state->find(key)) pass.state->dry_pairs.insert(key);
}

void SyncFile::settle_state(FileDifference const& d) {
  if (pass.dry_run) {
    if (d.result == Result::Equal) count_dry_pair();
    return;
  }
  // An equal pair with no record of its copy (made before such records were kept, or by another
  // client) is taken as a copy would have left it.
  if (pass.sent && d.result == Result::Equal && (!d.sent || d.sent_outdated))
    pass.sent->remember(key, SentFile{d.source_size, d.source_mtime, d.dest_size, d.dest_mtime});
  if (!pass.state) return;
  if (d.result == Result::NeitherExists)
    pass.state->forget(key);
  else if (d.result == Result::Equal)
    pass.state->record(key, FileState{d.source_size, d.source_mtime, d.dest_mtime, std::nullopt});
}

bool SyncFile::carry_out(PlannedAction action, FileDifference const& d, std::wstring const& source,
                         std::wstring const& target, std::uint64_t bytes) {
  if (is_deletion(action) || item.flags.syncEmptyFiles ||
      (writes_to_source(action) ? d.dest_size : d.source_size) != 0) {
    empty_files.erase(target);
    if (handed_on(action, d, source, target, bytes)) return false;
    if (!perform(action, d, source, target, bytes)) return false;
    update_state(pass, transfer, action, key, source, target);
    return true;
  }
  if (!empty_files.insert(target)) return false;
  bool const to_source = writes_to_source(action);
  // Said once while the file stays empty: when it is emptied again it is news, also within the
  // time that repeated warnings are held back.
  Utilities::RepeatsWritten const news;
  Utilities::log_at(LogLevel::Warning,
                    translate(to_source ? "empty_target_not_copied" : "empty_source_not_copied") +
                        (to_source ? target : source));
  return false;
}

bool SyncFile::perform(PlannedAction action, FileDifference const& d, std::wstring const& source,
                       std::wstring const& target, std::uint64_t bytes) {
  switch (action) {
    case PlannedAction::CopyToSource:
      return copy_file(target, source, d.dest_size, true);
    case PlannedAction::DeleteTarget:
      return delete_target_file(source, target);
    case PlannedAction::DeleteSource:
      return delete_source_file(source, target);
    case PlannedAction::ConflictSourceWins:
    case PlannedAction::ConflictTargetWins:
      // The copies of a conflict verify against what they observe themselves.
      transfer.forget_comparison();
      return resolve_conflict(action, d, source, target);
    case PlannedAction::CopyToTarget:
    case PlannedAction::MoveToTarget:
      return copy_file(source, target, bytes, false);
    default:
      return false;
  }
}

bool SyncFile::create_parent_dir(std::wstring const& path, bool on_source,
                                 std::wstring const& like) {
  auto const folder_of = [](std::wstring const& file) {
    std::size_t const last = file.rfind(L'/');
    return last == std::wstring::npos ? std::wstring() : file.substr(0, last);
  };
  std::wstring const parent = folder_of(path);
  char const* id = on_source ? "source_dir_create_error" : "target_dir_create_error";
  if (parent.empty()) return true;
  Place const& side = on_source ? source_side() : target_side();
  Place const& other = on_source ? target_side() : source_side();
  std::optional<std::filesystem::perms> const rights =
      rights_for_made(side, parent, other, folder_of(like));
  if (!side.remote()) return local_dir_created(parent, id, rights);
  if (!side.make_folders(parent, rights)) return true;
  log_and_report_error(ErrorLine{translate(id), parent}, translate(id) + parent);
  return false;
}

}  // namespace KVO_Core
