#include "core/sync/walk/PassEnd.h"

#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/RefusalMarks.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/links/LinkReports.h"
#include "core/sync/sides/SideFailures.h"
#include "core/sync/state/DeferredDeletion.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;

namespace {

// Whether the guard measures the deletion: every one without a confirmation. With one, a dry run
// counts what the confirmed pass may delete, and that pass may delete only what was shown.
bool under_guard(SyncState const& state, bool dry_run, PendingDeletion const& deletion) {
  if (!state.mass_deletion_confirmed) return true;
  if (dry_run) return false;
  DeletionSet const* const shown = state.confirmed_deletions.get();
  return !shown || !shown->holds(deletion.target_side,
                                 deletion.target_side ? deletion.target : deletion.source);
}

}  // namespace

bool deletions_refused(PassContext const& pass, std::vector<PendingDeletion> const& deletions) {
  std::uint64_t n = 0;
  std::uint64_t extra = 0;
  std::uint64_t unrecorded = 0;
  std::wstring first_unrecorded;
  for (PendingDeletion const& deletion : deletions) {
    bool const guarded = under_guard(*pass.state, pass.dry_run, deletion);
    if (guarded) ++n;
    if (guarded && deletion.unrecorded && unrecorded++ == 0) first_unrecorded = deletion.target;
    if (!pass.state->find(deletion.key)) ++extra;
  }
  std::uint64_t const total = pass.state->entries.size() + extra + pass.state->dry_pairs.size();
  // Files the item never wrote (a mirror's first pass onto a folder that holds files, or one
  // pointed at the wrong folder) go only on the person's word, however few.
  bool const mass = mass_deletion(n, total) || unrecorded > 0;
  // Unrecorded files are named by their own count and the first of them.
  auto const text_of = [&](char const* mass_id, char const* unrecorded_id) {
    if (unrecorded > 0)
      return translate(unrecorded_id,
                       {pass.item.name, std::to_wstring(unrecorded), first_unrecorded});
    return translate(mass_id, {pass.item.name, std::to_wstring(n), std::to_wstring(total)});
  };
  if (!mass) {
    clear_refused(pass.item.name);
    return false;
  }
  std::wstring const text = text_of("mass_deletion_refused", "unrecorded_deletion_refused");
  // A preview refuses as its pass would, so that it shows what that pass does; the mark of
  // the passes that carry deletions out stays as it is.
  if (pass.dry_run) {
    Utilities::log_at(LogLevel::Warning,
                      text_of("mass_deletion_planned", "unrecorded_deletion_planned"));
    report_sync_error(text);
    return true;
  }
  // Logged once while it lasts, but an error of every run: the item's status must not read
  // as a success while its deletions wait.
  report_sync_error(text);
  if (mark_refused(pass.item.name)) {
    Utilities::log_at(LogLevel::Error, text);
    RunContext::note(LogLevel::Error, text);
  }
  return true;
}

void carry_out_deferred(PassContext& pass) {
  if (!pass.state) return;
  std::vector<PendingDeletion> const deletions = pass.state->take_deletions();
  std::vector<PendingDirRemoval> const removals = pass.state->take_dir_removals();
  // The classified times serve this batch only, whatever happens to it.
  struct Forget {
    SyncState* state;
    ~Forget() { state->deletion_times.clear(); }
  } const forget_times{pass.state};
  bool const refused = deletions_refused(pass, deletions);
  // A confirmed pass leaves what was not shown to the next pass, which measures it anew.
  bool const held = refused || (pass.state->mass_deletion_confirmed && !pass.dry_run);
  std::uint64_t kept = 0;
  for (PendingDeletion const& deletion : deletions) {
    if (RunContext::stopping()) return;
    if (held && under_guard(*pass.state, pass.dry_run, deletion)) {
      ++kept;
      continue;
    }
    SyncItem const entry(pass.item.name, pass.item.type, deletion.source, deletion.target,
                         pass.item.wildcard, Exclusions{}, pass.item.flags,
                         pass.item.compare_items);
    SyncFile job(pass, entry);
    job.carry_out_deferred(deletion);
  }
  if (refused) return;
  if (kept > 0) {
    std::wstring const text =
        translate("unconfirmed_deletions_kept", {pass.item.name, std::to_wstring(kept)});
    Utilities::log_at(LogLevel::Warning, text);
    RunContext::note(LogLevel::Warning, text);
  }
  for (PendingDirRemoval const& removal : removals) {
    if (RunContext::stopping()) return;
    remove_dir_if_empty(pass, removal.path,
                        removal.target_side ? pass.target_side() : pass.source_side());
  }
}

void remove_dir_if_empty(PassContext const& pass, std::wstring const& path, Place const& side) {
  if (pass.dry_run) return;
  PlaceListing const listing = side.list(path);
  if (!listing.complete || !listing.entries.empty()) return;
  PlaceFailure const failure = side.remove_empty_folder(path);
  // A file that arrived since the listing keeps the folder, and nothing below is lost.
  if (failure.reason == FileInfoResult::file_not_exist ||
      failure.reason == FileInfoResult::file_conflict)
    return;
  if (failure) {
    report_side_failure("dir_delete_failed", failure);
    return;
  }
  Utilities::log_at(LogLevel::Info, translate("empty_dir_removed"), path);
}

void finish_pass(PassContext& pass) {
  publish_copies(pass);
  carry_out_deferred(pass);
  report_links(pass);
  report_mode_conflict(pass);
}

}  // namespace KVO_Core
