// A new name handled as the rename of a vanished old one: the old name found in the state, the
// test that it moved away, and the rename on the side where it is still to happen.
#include "core/run/SyncReport.h"
#include "core/sync/decide/Renames.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/PairRecords.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/pass/OpenFolders.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

bool SyncFile::rename_instead(PlannedAction action, FileDifference const& d,
                              std::wstring const& source, std::wstring const& target) {
  if (!pass.state || !may_be_renamed(*pass.state, action, d, key, item.flags)) return false;
  bool const to_target = action == PlannedAction::CopyToTarget;
  std::optional<std::wstring> const old = rename_candidate(d, to_target);
  if (!old) return false;
  std::optional<PendingDeletion> claimed = pass.state->claim(*old);
  std::wstring const old_path = side_path(pass, *old, to_target);
  std::wstring const new_path = to_target ? target : source;
  // Size and time alone can match a different file; where both sides can be read for it, the
  // content decides.
  bool const done =
      old_file_moved_away(d, *old, to_target, claimed.has_value()) &&
      (!by_content() || same_content(to_target ? source : target, old_path,
                                     to_target && item.flags.encryptTarget)) &&
      (pass.dry_run || rename_path(old_path, new_path, !to_target, to_target ? source : target));
  if (!done) {
    if (claimed) pass.state->defer(std::move(*claimed));
    return false;
  }
  ++pass.count;
  pass.state->renamed(*old);
  PlannedAction const renamed_as =
      to_target ? PlannedAction::RenameInTarget : PlannedAction::RenameInSource;
  if (pass.dry_run) {
    plan_step({item.name, renamed_as, old_path, new_path, 0, false});
    return true;
  }
  report_sync_renamed();
  // The old name may lie in a target folder whose listing a visit still reads.
  if (to_target) target_names_changed(pass.folders);
  Utilities::log_at(LogLevel::Info,
                    translate(to_target ? "renamed_in_target" : "renamed_in_source"), old_path,
                    std::wstring(L"->"), new_path);
  pass.state->forget(*old);
  record_pair(pass, transfer, key, source, target);
  return true;
}

std::optional<std::wstring> SyncFile::rename_candidate(FileDifference const& d,
                                                       bool to_target) const {
  return only_old_name(*pass.state, d, key, to_target);
}

bool SyncFile::old_file_moved_away(FileDifference const& d, std::wstring const& old_key,
                                   bool to_target, bool claimed) const {
  if (claimed) return true;
  OldName const old{old_key, to_target ? source_side() : target_side(),
                    side_path(pass, old_key, !to_target), to_target ? target_side() : source_side(),
                    side_path(pass, old_key, to_target)};
  return old_name_moved_away(*pass.state, d, old, to_target);
}

bool SyncFile::rename_path(std::wstring const& from, std::wstring const& to, bool on_source,
                           std::wstring const& like) {
  return create_parent_dir(to, on_source, like) &&
         renamed_on(on_source ? source_side() : target_side(), from, to);
}

}  // namespace KVO_Core
