/*
 * Syncs one link pair as links. run_link_job builds a per-link item and a SyncLink, whose
 * constructor resolves both ends. operator() checks that both sides can hold links and marks the
 * state key seen. It then inspects each side and passes the two views to decide, which picks one
 * Action from the item's flags and the remembered link target. carry_out dispatches that Action to
 * carry, settle, remove or resolve_conflict. In a dry run these steps count and plan instead of
 * touching either side. Conflict refusals are logged once per target path across jobs, through a
 * shared mutex-guarded set.
 */
#include "core/sync/links/SyncLink.h"

#include <mutex>
#include <set>

#include "core/config/RemotePaths.h"
#include "core/config/VolumeName.h"
#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/MoveMode.h"
#include "core/sync/decide/ConflictCopy.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/sides/GuardedEntry.h"
#include "core/sync/sides/SideFolders.h"
#include "utilities/Links.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace fs = std::filesystem;
using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;

namespace {

// Serialises access to the set below, which link jobs running at once may all reach.
std::mutex conflicts_mutex;
// Target paths whose conflict refusal has already been logged; the set is constructed on first
// call and lives for the process.
std::set<std::wstring>& logged_conflicts() {
  static std::set<std::wstring> paths;
  return paths;
}

}  // namespace

// The comparison is purely lexical, so "a/./b" equals "a/b", but two texts reaching one place
// through different links differ, and "a/b/" differs from "a/b".
bool same_link_target(fs::path const& a, fs::path const& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// In a dry run outside planning the pair is only counted, and neither side is inspected.
void run_link_job(PassContext& pass, std::wstring const& source, std::wstring const& target) {
  if (pass.dry_run && !planning()) {
    ++pass.count;
    return;
  }
  // Queued copies of the pass are drained before this entry is touched.
  publish_copies(pass);
  guarded_entry(source, target, [&] {
    // The per-link item keeps the parent item's name, type, flags and compare settings, but has an
    // empty wildcard and no exclusions.
    SyncItem const entry(pass.item.name, pass.item.type, source, target, L"", Exclusions{},
                         pass.item.flags, pass.item.compare_items);
    SyncLink(pass, entry, pass.tally)();
  });
}

// moves comes from move_mode of the per-link item; find_ends runs after the members are set.
SyncLink::SyncLink(PassContext& pass, SyncItem const& link_item, LinkTally& parent_tally)
    : pass(pass), item(link_item), moves(move_mode(item).moves), parent_tally(parent_tally) {
  find_ends();
}

// A missing source or target in the item gives an empty path; the volume spec is stripped only
// when that side has volumes.
void SyncLink::find_ends() {
  std::wstring const source_path = item.source() ? item.source()->path() : std::wstring();
  std::wstring const target_path = item.target() ? item.target()->path() : std::wstring();
  Place const& source_side = pass.source_side();
  Place const& target_side = pass.target_side();
  source = {source_side.has_volumes() ? without_volume_spec(source_path) : source_path,
            pass.source_root, &source_side};
  target = {target_side.has_volumes() ? without_volume_spec(target_path) : target_path,
            pass.target_root, &target_side};
}

// A pair already in sync has its source removed only for a one-way moving item that does not sync
// deletions.
bool SyncLink::completes_moves() const {
  return moves && !item.flags.twoWaySync && !item.flags.syncDeletions;
}

void SyncLink::operator()() {
  // If either side cannot keep a link at its path, the pair is counted in not_supported (the first
  // path becomes the example) and nothing is inspected or recorded.
  if (!source.side->keeps_links(source.path) || !target.side->keeps_links(target.path)) {
    parent_tally.not_supported.add(source.path);
    return;
  }
  // The key is marked seen before either side is inspected, so it stays marked even when an
  // inspection fails and the job stops.
  key = state_key(pass, source.path);
  if (pass.state) pass.state->seen(key);
  std::optional<Side> const source_side = side(source);
  // None means the failure has already been reported by unasked.
  if (!source_side) return;
  std::optional<Side> const target_side = side(target);
  if (!target_side) return;
  carry_out(decide(*source_side, *target_side), *source_side, *target_side);
}

// A remote side reads its entry, and a link to a folder counts as a link, not as is_dir. A local
// side asks link_info first, and a nonzero reason stops the job. Link text is made portable
// against the side's root.
std::optional<SyncLink::Side> SyncLink::side(End const& place) const {
  Side result;
  if (place.side->remote()) {
    std::optional<EntryInfo> const info = place.side->entry(place.path);
    if (!info) return unasked(place, FileInfoResult::file_info_read_error);
    result.is_link = info->is_link;
    result.exists = info->exists;
    result.is_dir = info->is_dir && !info->is_link;
    result.target_is_dir = info->target_is_dir;
    if (info->is_link)
      result.target = Utilities::symlink_util::portable_link_text(
          fs::path(get_remote_path(place.path)), Utilities::to_path(info->target),
          fs::path(get_remote_path(place.root)));
    return result;
  }
  fs::path const path = Utilities::to_path(place.path);
  Utilities::symlink_util::LinkInfo const info = Utilities::symlink_util::link_info(path);
  if (info.reason != 0) return unasked(place, info.reason);
  if (info.is_link) {
    result.is_link = result.exists = true;
    result.target_is_dir = info.target_is_dir;
    result.target = Utilities::symlink_util::portable_link_text(path, info.text,
                                                                Utilities::to_path(place.root));
    return result;
  }
  std::error_code ec;
  // The error code is not checked: on failure the type is none, so the place reads as absent.
  fs::file_type const own = fs::symlink_status(path, ec).type();
  result.exists = own != fs::file_type::none && own != fs::file_type::not_found;
  result.is_dir = own == fs::file_type::directory;
  return result;
}

std::optional<SyncLink::Side> SyncLink::unasked(End const& place, FileInfoResult reason) const {
  // A dry run does not log the failure, but still returns none so the job stops.
  if (!pass.dry_run) {
    std::wstring const text =
        Utilities::FilesystemUtil::make_error_message(reason) + L": " + place.path;
    log_and_report_error(text, reason);
  }
  return std::nullopt;
}

std::optional<fs::path> SyncLink::base() const {
  // Only two-way items with a state have a base; no entry, or an entry without a link target,
  // gives none.
  if (!item.flags.twoWaySync || pass.state == nullptr) return std::nullopt;
  FileState const* entry = pass.state->find(key);
  if (entry == nullptr || !entry->link_target) return std::nullopt;
  return Utilities::to_path(*entry->link_target);
}

// Equal texts settle, or remove the source when a one-way move completes. A one-way item lets the
// source win. Two-way: if the base equals the source text, only the target changed, so it is
// copied to the source. If the base equals the target text, it is copied to the target. No base,
// or a base matching neither, is a conflict.
SyncLink::Action SyncLink::decide_two_links(Side const& s, Side const& t) const {
  if (same_link_target(s.target, t.target))
    return completes_moves() ? Action::RemoveSource : Action::Settle;
  if (!item.flags.twoWaySync) return Action::CreateInTarget;
  std::optional<fs::path> const remembered = base();
  if (!remembered) return Action::ResolveConflict;
  if (same_link_target(*remembered, s.target)) return Action::CreateInSource;
  if (same_link_target(*remembered, t.target)) return Action::CreateInTarget;
  return Action::ResolveConflict;
}

// Only the target holds a link. A two-way target still equal to the base means the source's link
// was deleted, so the target goes. A new or changed one is copied to the source.
SyncLink::Action SyncLink::decide_target_only(Side const& t) const {
  if (!item.flags.twoWaySync)
    return item.flags.syncDeletions ? Action::RemoveTarget : Action::Nothing;
  std::optional<fs::path> const remembered = base();
  if (remembered && same_link_target(*remembered, t.target)) return Action::RemoveTarget;
  return Action::CreateInSource;
}

// Order matters: two links go first. A target link facing a non-link source, or no link on either
// side, does nothing. A two-way source link facing a non-link target is a conflict. If the target
// is absent and the base equals the source text, the target was deleted, so the source goes.
SyncLink::Action SyncLink::decide(Side const& s, Side const& t) const {
  if (s.is_link && t.is_link) return decide_two_links(s, t);
  if (t.is_link) return s.exists ? Action::Nothing : decide_target_only(t);
  if (!s.is_link) return Action::Nothing;
  if (!item.flags.twoWaySync) return Action::CreateInTarget;
  if (t.exists) return Action::ResolveConflict;
  std::optional<fs::path> const remembered = base();
  if (remembered && same_link_target(*remembered, s.target)) return Action::RemoveSource;
  return Action::CreateInTarget;
}

void SyncLink::carry_out(Action action, Side const& s, Side const& t) {
  // Each Action has its own case, so no default is needed.
  switch (action) {
    case Action::Nothing:
      return;
    case Action::Settle:
      settle(s.target);
      return;
    case Action::CreateInTarget:
      carry(s, source, t, target);
      return;
    case Action::CreateInSource:
      carry(t, target, s, source);
      return;
    case Action::RemoveTarget:
      remove(true);
      return;
    case Action::RemoveSource:
      remove(false);
      return;
    case Action::ResolveConflict:
      resolve_conflict(s, t);
      return;
  }
}

void SyncLink::carry(Side const& from_side, End const& from, Side const& to_side, End const& to) {
  // A real folder at the destination stops the copy with a report; in a dry run the step is
  // counted and planned.
  if (blocked_by_directory(to_side, to)) return;
  if (pass.dry_run) {
    ++pass.count;
    plan(to);
    return;
  }
  // carried records the copy only after create succeeded; a failed create has already been
  // reported.
  if (create(from_side.target, from_side.target_is_dir, to)) carried(from_side, from, to);
}

bool SyncLink::blocked_by_directory(Side const& to_side, End const& place) const {
  if (!to_side.is_dir) return false;
  std::wstring const text = translate("link_blocked_by_directory") + place.path;
  // Reported as a write error.
  log_and_report_error(text, FileInfoResult::file_info_write_error);
  return true;
}

void SyncLink::settle(fs::path const& link_target) {
  // The recorded text becomes the base of the next two-way decision; nothing is kept in a dry run
  // or without a state.
  if (pass.state == nullptr || pass.dry_run) return;
  FileState entry;
  entry.link_target = Utilities::from_path(link_target);
  pass.state->record(key, entry);
}

void SyncLink::plan(End const& place) const {
  // The direction is told by the address of the End, so only the target member means toward the
  // target; the step always names both paths.
  bool const to_target = &place == &target;
  PlannedAction const action = !to_target ? PlannedAction::CopyToSource
                               : moves    ? PlannedAction::MoveToTarget
                                          : PlannedAction::CopyToTarget;
  plan_step(PlannedStep{item.name, action, source.path, target.path, 0, true});
}

void SyncLink::remove(bool target_side) {
  // With a state and a non-File item the deletion is deferred to the state. This check comes
  // before the dry-run check, so it defers in a dry run too.
  if (pass.state != nullptr && item.type != SyncItemType::File) {
    pass.state->defer(PendingDeletion{key, source.path, target.path, target_side, 0, true});
    return;
  }
  if (pass.dry_run) {
    ++pass.count;
    plan_step(PlannedStep{item.name,
                          target_side ? PlannedAction::DeleteTarget : PlannedAction::DeleteSource,
                          source.path, target.path, 0, true});
    return;
  }
  End const& place = target_side ? target : source;
  // deleted reports its own failure under the given key; a failed delete stops before the report
  // and the log.
  if (!deleted(place.path, *place.side,
               target_side ? "target_delete_failed" : "source_delete_failed"))
    return;
  report_sync_deleted();
  Utilities::log_at(LogLevel::Info, translate("link_removed") + L" " + place.path);
}

void SyncLink::resolve_conflict(Side const& s, Side const& t) {
  // Without conflict copies the pair is refused: logged once per target path across all jobs, yet
  // reported every time.
  if (!item.flags.conflictCopies) {
    std::wstring const text =
        translate("both_modified_not_copied") + L" " + source.path + L" <-> " + target.path;
    bool fresh = false;
    {
      std::lock_guard<std::mutex> const lock(conflicts_mutex);
      fresh = logged_conflicts().insert(target.path).second;
    }
    if (fresh) Utilities::log_at(LogLevel::Error, text);
    report_sync_refusal(text, FileInfoResult::file_conflict);
    return;
  }
  if (blocked_by_directory(t, target)) return;
  if (pass.dry_run) {
    ++pass.count;
    plan_step(PlannedStep{item.name, PlannedAction::ConflictSourceWins, source.path, target.path, 0,
                          true});
    return;
  }
  std::wstring const copy = conflict_copy_name(target.path, *target.side);
  // Never onto a file that took the free name since it was found.
  PlaceFailure failure;
  // The target is renamed aside first, so the source's link can then take its place (source wins).
  target.side->rename(target.path, copy, failure);
  FileInfoResult const reason = failure.reason;
  // A failed rename is reported and stops before any link is created.
  if (reason != 0) {
    std::wstring const text =
        Utilities::FilesystemUtil::make_error_message(reason) + L": " + target.path;
    log_and_report_error(text, reason);
    return;
  }
  // The message shows only the last component, e.g. "d/x" gives "x"; a copy name without '/' is
  // shown whole.
  std::size_t const last = copy.rfind(L'/');
  std::wstring const text =
      translate("conflict_copy_made",
                {target.path, last == std::wstring::npos ? copy : copy.substr(last + 1)});
  Utilities::log_at(LogLevel::Warning, text);
  RunContext::note(LogLevel::Warning, text);
  report_sync_conflict();
  // The source's link is made where the target stood.
  if (create(s.target, s.target_is_dir, target)) carried(s, source, target);
}

}  // namespace KVO_Core
