// The copies of a pair: the checks before one, the copy itself by the pair's transfer, and the
// lines and counts after it; a conflict is two copies around the loser's new name.
#include "core/run/SyncReport.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/decide/ConflictCopy.h"
#include "core/sync/decide/Renames.h"
#include "core/sync/file/PairRecords.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/flow/CopyPipeline.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/sides/SideFolders.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using Utilities::LogLevel;
using Utilities::translation::translate;

bool SyncFile::copy_file(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                         bool to_source) {
  return copy_allowed(from, to, bytes, to_source) && transfer.copy(from, to, to_source) &&
         tell_copied(pass, from, to, bytes, to_source, moves);
}

bool SyncFile::copy_allowed(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                            bool to_source) {
  Utilities::log_at(
      LogLevel::Debug,
      (to_source ? L"copy_dest_to_source: " : L"copy_source_to_dest: ") + from + L" -> " + to);
  if (to != target_seen_absent_ && drive_not_exist(to, to_source ? source_side() : target_side()))
    return false;
  // A local copy's source and room are looked at where it is staged, off the walk's thread.
  if (transfer.checked_where_staged(from, to)) return !transfer.target_changed(to);
  return !transfer.copy_refused(from, to, bytes) && !transfer.target_changed(to);
}

namespace {

bool plain_copy(PlannedAction action) {
  return action == PlannedAction::CopyToTarget || action == PlannedAction::MoveToTarget ||
         action == PlannedAction::CopyToSource;
}

}  // namespace

void SyncFile::publish_copies_before(PlannedAction action, FileDifference const& d) {
  if (!pass.copies) return;
  // A rename guess looks among the remembered entries of the new file's size, which a copy
  // under way may be about to record or replace.
  bool const to_target = action == PlannedAction::CopyToTarget;
  bool const guessed = pass.state && may_be_renamed(*pass.state, action, d, key, item.flags) &&
                       pass.copies->touches_size(to_target ? d.source_size : d.dest_size);
  if (!plain_copy(action) || guessed) {
    publish_copies(pass);
    // Waiting for them may have taken long: the target's folder and volume are asked again.
    target_seen_absent_.clear();
  }
}

bool SyncFile::handed_on(PlannedAction action, FileDifference const& d, std::wstring const& source,
                         std::wstring const& target, std::uint64_t bytes) {
  if (!pass.copies || !plain_copy(action)) return false;
  bool const to_source = action == PlannedAction::CopyToSource;
  std::wstring const& from = to_source ? target : source;
  std::wstring const& to = to_source ? source : target;
  if (!transfer.stages_apart(from, to)) return false;
  std::uint64_t const size = to_source ? d.dest_size : bytes;
  if (!copy_allowed(from, to, size, to_source)) return true;
  std::optional<std::wstring> generation;
  if (!transfer.prepare_apart(from, to, generation)) return true;
  HandedCopy& copy = handed_.emplace(std::move(transfer));
  copy.generation = std::move(generation);
  copy.action = action;
  copy.key = key;
  copy.source_text = side_text(item.source());
  copy.target_text = side_text(item.target());
  copy.moves = moves;
  copy.either_remote = pass.either_remote();
  copy.source = source;
  copy.target = target;
  copy.from = from;
  copy.to = to;
  copy.bytes = size;
  copy.to_source = to_source;
  copy.copied_size = to_source ? d.dest_size : d.source_size;
  // What the copy records is no rename candidate where the pass keeps its records apart; the
  // entry it replaces is one until then.
  copy.records_candidate = !pass.state || !pass.state->records_apart;
  if (d.base) copy.remembered_size = d.base->size;
  return true;
}

std::optional<HandedCopy> SyncFile::take_handed() { return std::exchange(handed_, std::nullopt); }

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
  report_sync_conflict();
  // The copy's name stands in the target folder now, or is about to.
  target_names_changed(pass.folders);
  std::wstring const counterpart = conflict_copy_counterpart(winner, *name);
  // Both names are free now: another client's file that arrives there meanwhile is not replaced.
  transfer.expect_free(loser);
  transfer.expect_free(counterpart);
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
    record_pair(pass, transfer, state_key(pass, on_source), on_source, on_target);
  }
  return ok;
}

}  // namespace KVO_Core
