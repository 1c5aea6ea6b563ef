// The deletions of a pair: now, or put off to the end of the pass for directory and tree items.
#include "core/run/SyncReport.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/sides/SideFolders.h"
#include "core/sync/state/DeferredDeletion.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

// Reports a deletion only when one happened and passes the result through, so callers can count
// and return in one step.
bool counted(bool gone) {
  if (gone) report_sync_deleted();
  return gone;
}

}  // namespace

bool SyncFile::defer_deletion(PlannedAction action, FileDifference const& d,
                              std::wstring const& source, std::wstring const& target) {
  bool const target_side = action == PlannedAction::DeleteTarget;
  if (!target_side && action != PlannedAction::DeleteSource) return false;
  // Without pass state, or for a single-file item, the caller deletes at once.
  if (!pass.state || item.type == SyncItemType::File) return false;
  // Marked unrecorded for a one-way target deletion when the pass keeps a sent record but this
  // difference has none.
  bool const unrecorded = target_side && !item.flags.twoWaySync && pass.sent && !d.sent;
  KVO_Core::defer_deletion(
      *pass.state,
      PendingDeletion{key, source, target, target_side, target_side ? d.dest_size : d.source_size,
                      false, unrecorded},
      target_side ? d.dest_mtime : d.source_mtime);
  return true;
}

void SyncFile::carry_out_deferred(PendingDeletion const& deletion) {
  // The key is set first, so the later forget calls drop the deferred pair's records and not the
  // last pair handled.
  key = deletion.key;
  // A dry run only counts the deletion and adds it to the plan.
  if (pass.dry_run) {
    ++pass.count;
    plan_step({item.name,
               deletion.target_side ? PlannedAction::DeleteTarget : PlannedAction::DeleteSource,
               deletion.source, deletion.target, deletion.size, deletion.link});
    return;
  }
  // When deletion_due declines, nothing is deleted and the state keeps the entry.
  if (pass.state &&
      !deletion_due(*pass.state, deletion, deletion.target_side ? target_side() : source_side()))
    return;
  bool const gone = deletion.target_side ? delete_target_file(deletion.source, deletion.target)
                                         : delete_source_file(deletion.source, deletion.target);
  // The pass state forgets the key only after a successful deletion.
  if (gone && pass.state) pass.state->forget(key);
  // The record of the copy goes with it, in this pass's state.
  if (gone && deletion.target_side && pass.sent) pass.sent->forget(key);
}

bool SyncFile::delete_target_file(std::wstring const& source, std::wstring const& target) {
  Utilities::log_at(LogLevel::Info, translate("target_deleted_source_missing"), target,
                    translate("source_label"), source);
  return counted(deleted(target, target_side(), "target_delete_failed"));
}

bool SyncFile::delete_source_file(std::wstring const& source, std::wstring const& target) {
  // The log line depends on completes_moves: the file is either already in the target or missing
  // there.
  Utilities::log_at(LogLevel::Info,
                    translate(completes_moves() ? "source_deleted_already_in_target"
                                                : "source_deleted_target_missing"),
                    source, translate("target_label"), target);
  return counted(deleted(source, source_side(), "source_delete_failed"));
}

}  // namespace KVO_Core
