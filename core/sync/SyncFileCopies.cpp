// The copies of a pair: the checks before one, the copy itself by the pair's transfer, and the
// lines and counts after it; a conflict is two copies around the loser's new name.
#include "core/run/SyncReport.h"
#include "core/sync/SyncFile.h"
#include "core/sync/decide/ConflictCopy.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

bool SyncFile::copy_file(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                         bool to_source) {
  Utilities::log_at(
      LogLevel::Debug,
      (to_source ? L"copy_dest_to_source: " : L"copy_source_to_dest: ") + from + L" -> " + to);
  if (drive_not_exist(to, to_source ? source_side() : target_side()) ||
      transfer.copy_refused(from, to, bytes) || transfer.target_changed(to))
    return false;
  if (!transfer.copy(from, to, to_source)) return false;
  Utilities::log_at(LogLevel::Info,
                    translate(to_source ? "copied_target_to_source" : "copied_source_to_target"),
                    from, translate("to_label"), to);
  ++count;
  report_sync_volume(bytes);
  if (moves && !to_source) deleted(from, source_side(), "source_delete_failed");
  return true;
}

bool SyncFile::resolve_conflict(PlannedAction action, FileDifference const& d,
                                std::wstring const& source, std::wstring const& target) {
  bool const source_wins = action == PlannedAction::ConflictSourceWins;
  std::wstring const& loser = source_wins ? target : source;
  std::wstring const& winner = source_wins ? source : target;
  Place const& winner_side = source_wins ? source_side() : target_side();
  if (winner_side.compares_content() &&
      refused(winner, Utilities::FilesystemUtil::read_refusal(winner)))
    return false;
  std::optional<std::wstring> const name = rename_to_conflict_copy(
      loser, source_wins ? target_side() : source_side(), winner, winner_side);
  if (!name) return false;
  // The copy's name stands in the target folder now, or is about to.
  target_names_changed(folders);
  std::wstring const counterpart = conflict_copy_counterpart(winner, *name);
  bool ok;
  bool copied;
  if (source_wins) {
    ok = copy_file(source, target, d.source_size, false);
    copied = copy_file(*name, counterpart, d.dest_size, true);
  } else {
    ok = copy_file(target, source, d.dest_size, true);
    copied = copy_file(*name, counterpart, d.source_size, false);
  }
  if (copied) {
    std::wstring const& on_source = source_wins ? counterpart : *name;
    std::wstring const& on_target = source_wins ? *name : counterpart;
    record_pair(state_key(on_source), on_source, on_target);
  }
  return ok;
}

}  // namespace KVO_Core
