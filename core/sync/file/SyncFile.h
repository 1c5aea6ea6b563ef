// The job of one file pair: compare it, decide what to do, and carry the action out (or, in a
// dry run, plan it). It is the whole job of a file item and the per-entry job of the walks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/sync/decide/FileDifference.h"
#include "core/sync/decide/PlannedAction.h"
#include "core/sync/pass/PassContext.h"
#include "core/sync/transfer/FileTransfer.h"
#include "core/sync/transfer/HandedCopy.h"

namespace KVO_Core {

class SyncFile {
 public:
  // The pair of `item`'s paths in the pass. target_is_dir (file items only): the file keeps its
  // name inside the target folder. The pass must outlive the job.
  SyncFile(PassContext& pass, SyncItem item, bool target_is_dir = false);

  // Runs the pair; nothing escapes (failures are logged and reported).
  void operator()();

  // Carries out one deletion put off in this pass, only when the file is still as classified.
  void carry_out_deferred(PendingDeletion const& deletion);

  // Renames without replacing anything at `to`, making its folder first (after the folder of
  // `like`, the file on the other side, where given); false (the caller copies) on any failure.
  bool rename_path(std::wstring const& from, std::wstring const& to, bool on_source,
                   std::wstring const& like = {});

  // The job's copy, checked and decided, for the run's pipeline: it stages the copy and then
  // publishes it, which ends the job as a copy made in place would. None where the job made no
  // such copy.
  std::optional<HandedCopy> take_handed();

 private:
  bool completes_moves() const;
  Place const& source_side() const { return pass.source_side(); }
  Place const& target_side() const { return pass.target_side(); }

  // Catches what the job throws and reports it against the item's paths.
  void guarded_job(std::function<void()> const& job);
  // Publishes the copies under way unless this action is a copy that may be handed on after
  // them: nothing is decided or done from a copy still under way.
  void publish_copies_before(PlannedAction action, FileDifference const& d);
  // Hands a plain copy on to the pipeline after its checks; true when the copy was handed on or
  // refused by them.
  bool handed_on(PlannedAction action, FileDifference const& d, std::wstring const& source,
                 std::wstring const& target, std::uint64_t bytes);

  // No action: an unresolved condition is told once while it lasts, the pair's record settled.
  void leave_alone(FileDifference const& d, std::wstring const& source, std::wstring const& target);
  void sync_difference(FileDifference const& d, std::wstring const& source,
                       std::wstring const& target, std::uint64_t bytes);
  // The decision table; none leaves the pair alone.
  std::optional<PlannedAction> decide(FileDifference const& d) const;

  bool not_readable(FileDifference const& d) const;
  bool too_large(FileDifference const& d, std::wstring const& source) const;
  bool restamped(FileDifference const& d, std::wstring const& source, std::wstring const& target);
  bool only_time_differs(FileDifference const& d, std::wstring const& source,
                         std::wstring const& target) const;
  bool empty_file_skipped(FileDifference const& d, PlannedAction action) const;
  // The records of a pair left alone: an equal one as it stands.
  void settle_state(FileDifference const& d);
  void count_dry_pair();
  FileState const* file_base() const;
  // A remembered file of that size may be the pair's old name, so its time on that side matters:
  // FileDifference's target_time_matters, or source_time_matters with source_side.
  bool time_matters(std::uint64_t size, bool source_side) const;
  // A move whose copy is done may delete its source only when the target holds the same
  // content: compared locally, by size and time within the tolerance remotely.
  bool move_completed(FileDifference const& d) const;
  // Both sides can be read to compare content; otherwise size and time decide.
  bool by_content() const;

  bool carry_out(PlannedAction action, FileDifference const& d, std::wstring const& source,
                 std::wstring const& target, std::uint64_t bytes);
  bool perform(PlannedAction action, FileDifference const& d, std::wstring const& source,
               std::wstring const& target, std::uint64_t bytes);
  // Makes the folder of `path` where missing; a folder made takes the rights of the folder of
  // `like`, the pair's file on the other side, where that side keeps them.
  bool create_parent_dir(std::wstring const& path, bool on_source, std::wstring const& like);

  // Renames (over the tests of core/sync/decide/Renames.h). True when the new name was handled
  // as a rename of a vanished old one.
  bool rename_instead(PlannedAction action, FileDifference const& d, std::wstring const& source,
                      std::wstring const& target);
  // The state key of the only possible old name; none when there is none or more than one.
  std::optional<std::wstring> rename_candidate(FileDifference const& d, bool to_target) const;
  // The old name is gone where the rename happened and unchanged on the other side.
  bool old_file_moved_away(FileDifference const& d, std::wstring const& old_key, bool to_target,
                           bool claimed) const;
  // Puts a deletion off to the end of the pass (items with a state, not file items).
  bool defer_deletion(PlannedAction action, FileDifference const& d, std::wstring const& source,
                      std::wstring const& target);
  bool delete_target_file(std::wstring const& source, std::wstring const& target);
  bool delete_source_file(std::wstring const& source, std::wstring const& target);

  // Copies (core/sync/file/SyncFileCopies.cpp). True when the destination now holds the content of
  // the file copied (onto the source side with to_source); on any failure the old destination is
  // left as it was and the failure is reported. A move's source goes once it is copied.
  bool copy_file(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                 bool to_source);
  // The checks before a copy: false after reporting why it must not go on.
  bool copy_allowed(std::wstring const& from, std::wstring const& to, std::uint64_t bytes,
                    bool to_source);
  // Conflict copies (the names and the rename in core/sync/decide/ConflictCopy.h): true when the
  // winner now holds the pair's name on the losing side; the loser survives under its
  // conflict-copy name on both sides.
  bool resolve_conflict(PlannedAction action, FileDifference const& d, std::wstring const& source,
                        std::wstring const& target);

  PassContext& pass;
  SyncItem item;  // the pair's paths
  bool moves;     // the pair's source is deleted after a successful copy
  bool target_is_dir;
  std::wstring key;
  // The target as the comparison found it missing in the walk's open folder, on its volume:
  // its folder and volume are not asked again before the copy.
  std::wstring target_seen_absent_;
  FileTransfer transfer;
  std::optional<HandedCopy> handed_;
};

// Runs one file pair as a guarded per-entry job; a dry run without a plan only counts it. A
// copy the job handed on is published later, in its order, by the pipeline.
void sync_file(PassContext& pass, std::wstring const& source, std::wstring const& target,
               std::wstring const& wildcard);

}  // namespace KVO_Core
