// The copies of a pair: the checks before one, the copy itself by the pair's transfer, and the
// lines and counts after it; a conflict is two copies around the loser's new name.
#include "core/run/SyncReport.h"
#include "core/sync/SyncFile.h"
#include "core/sync/decide/ConflictCopy.h"
#include "core/sync/decide/Renames.h"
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
         copied(from, to, bytes, to_source);
}

bool SyncFile::copy_allowed(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                            bool to_source) {
  Utilities::log_at(
      LogLevel::Debug,
      (to_source ? L"copy_dest_to_source: " : L"copy_source_to_dest: ") + from + L" -> " + to);
  if (to != target_seen_absent_ &&
      pass.drive_not_exist(to, to_source ? source_side() : target_side()))
    return false;
  // A local copy's source and room are looked at where it is staged, off the walk's thread.
  if (transfer.checked_where_staged(from, to)) return !transfer.target_changed(to);
  return !transfer.copy_refused(from, to, bytes) && !transfer.target_changed(to);
}

bool SyncFile::copied(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                      bool to_source) {
  Utilities::log_at(LogLevel::Info,
                    translate(to_source ? "copied_target_to_source" : "copied_source_to_target"),
                    from, translate("to_label"), to);
  ++pass.count;
  report_sync_copied();
  report_sync_volume(bytes);
  if (moves && !to_source) pass.deleted(from, source_side(), "source_delete_failed");
  return true;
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
    pass.publish_copies();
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
  HandedCopy& copy = handed_.emplace();
  copy.generation = std::move(generation);
  copy.action = action;
  copy.source = source;
  copy.target = target;
  copy.from = from;
  copy.to = to;
  copy.bytes = size;
  copy.to_source = to_source;
  copy.copied_size = to_source ? d.dest_size : d.source_size;
  if (d.base) copy.remembered_size = d.base->size;
  return true;
}

std::uint64_t SyncFile::handed_bytes() const { return handed_ ? handed_->bytes : 0; }

void SyncFile::stage() {
  handed_->staged = transfer.stage_apart(handed_->from, handed_->to, handed_->to_source);
}

void SyncFile::publish() {
  HandedCopy& copy = *handed_;
  guarded_job([&] {
    if (transfer.publish_apart(copy.from, copy.to, copy.staged, copy.generation) &&
        copied(copy.from, copy.to, copy.bytes, copy.to_source))
      update_state(copy.action, copy.source, copy.target);
  });
  // A staging file that was not placed goes now, not when the pipeline lets go of the job.
  copy.staged = StagedFile();
}

bool SyncFile::withdraw() {
  HandedCopy& copy = *handed_;
  return transfer.withdraw_apart(copy.to, copy.staged, copy.generation);
}

bool SyncFile::stage_again_here() const {
  if (!handed_ || handed_->staged.outcome != StagedFile::Outcome::Failed) return false;
  if (!source_side().remote() && !target_side().remote()) return false;
  switch (handed_->staged.failure.reason) {
    case fsu::server_connect_failed:
    case fsu::network_unavailable:
    case fsu::connection_timeout:
    case fsu::server_unavailable:
    case fsu::authentication_failed:
      return true;
    default:
      return false;
  }
}

bool SyncFile::touches_size(std::uint64_t size) const {
  return handed_ && (handed_->copied_size == size || handed_->remembered_size == size);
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
  report_sync_conflict();
  // The copy's name stands in the target folder now, or is about to.
  target_names_changed(pass.folders);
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
    record_pair(pass.state_key(on_source), on_source, on_target);
  }
  return ok;
}

}  // namespace KVO_Core
