// What every job of one item run shares, owned by the run and passed to its jobs by reference:
// the item, the counter of handled entries, the dry-run flag, the sides and roots, the state, the
// link tally, the run's read-ahead and copy pipeline, and the folder pair the walk holds open;
// and the operations common to the jobs: state keys and side paths, guarded per-entry jobs,
// failure reports, directory creation and the once-per-condition marks of warnings and refusals.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/config/SyncItem.h"
#include "core/run/SkippedNames.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/pass/LinkTally.h"
#include "core/sync/sides/Place.h"
#include "core/sync/state/SyncState.h"
#include "platform/FileDescriptor.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core {

class CopyPipeline;
class ReadAhead;

// The folder pair a walk is in (core/sync/walk/FolderScope.h): held open so that the file jobs
// of its entries look a name up in its folder rather than along the whole path, and listed once
// for all its visits. A descriptor is closed where none is open.
struct OpenFolders {
  std::wstring const* source_dir = nullptr;
  std::wstring const* target_dir = nullptr;
  platform::FileDescriptor source;
  platform::FileDescriptor target;
  PairListings listed;
  // The pass renamed or made names in the target folder since its listing other than those of
  // the pair's entries: the next visit that reads the listing takes it anew.
  bool target_changed = false;
  // The target folder, made by this pass, was empty when listed, and the pass has put no name in
  // it but those of the pair's entries: a pair without a remembered entry finds its name missing
  // there without a look.
  bool target_empty = false;
  // The pair whose visit holds this one's; null for the roots.
  OpenFolders* enclosing = nullptr;
};

// Marks the target folders of the pair and of every pair that holds it as changed by the pass
// (a rename or a conflict copy may touch any of them); none for a null pair.
void target_names_changed(OpenFolders* open);

class PassContext;

// The job of one link pair met by a walk, sharing the pass's counter, tally and sides
// (core/sync/links/SyncLink.cpp).
void run_link_job(PassContext& pass, std::wstring const& source, std::wstring const& target);

class PassContext {
 public:
  // Empty roots stand for the item's own source and target paths (a local one without its
  // volume spec). The counter and the state (may be null) must outlive the pass. Without sides
  // the item's own are made.
  PassContext(SyncItem item, std::uint64_t& count, bool dry_run, SyncState* state,
              std::wstring const& source_root, std::wstring const& target_root,
              PlacePair const* sides = nullptr);
  PassContext(PassContext const&) = delete;
  PassContext& operator=(PassContext const&) = delete;

  Place const& source_side() const { return *sides.source; }
  Place const& target_side() const { return *sides.target; }

  bool links_as_links() const;
  bool follows_links() const;
  bool completes_moves() const;
  bool stop_requested() const;

  bool source_remote() const;
  bool target_remote() const;
  bool either_remote() const { return source_remote() || target_remote(); }
  // The side a path of this job lies on.
  Place const& side_of(std::wstring const& path) const;

  SyncItem item;
  std::uint64_t& count;
  bool dry_run;
  PlacePair sides;  // held from the start of the item's run
  bool source_read_only = false;
  bool moves = false;  // source files are deleted after a successful copy
  SyncState* state;
  std::wstring source_root;
  std::wstring target_root;
  LinkTally tally;
  std::map<std::wstring, std::set<std::wstring>> remote_links;
  // The folder pair the walk holds open for its file jobs; null where none is.
  OpenFolders* folders = nullptr;
  // The run's read-ahead, copy pipeline and records of copies onto a target that did not take
  // their times; each may be null and must outlive the pass's jobs.
  ReadAhead* read_ahead = nullptr;
  CopyPipeline* copies = nullptr;
  SentFiles* sent = nullptr;
};

// The operations the jobs of a pass share.

// The root of the side ("/" appended unless it ends with one) followed by the relative path.
std::wstring side_path(PassContext const& pass, std::wstring const& relative, bool target);
// The pair's key: the path relative to the source root with "/" separators; for the root
// itself (a file item) its last component.
std::wstring state_key(PassContext const& pass, std::wstring const& path);

// Runs one file pair as a guarded per-entry job; a dry run without a plan only counts it. A
// copy the job handed on is published later, in its order, by the pipeline.
void sync_file(PassContext& pass, std::wstring const& source, std::wstring const& target,
               std::wstring const& wildcard);
// Nothing remembered at or below the directory key ("" for all) is forgotten at the pass's end:
// a folder that could not be listed says nothing of what lies below it.
void keep_below(PassContext const& pass, std::wstring const& directory_key);
// Runs the job and turns every exception into one Error line and one report line.
void guarded_entry(std::wstring const& source, std::wstring const& target,
                   std::function<void()> const& job);
// Logs and reports a file-system exception.
void report_failure(std::wstring const& path, std::filesystem::filesystem_error const& e);

// True when the path's volume is not mounted; false on a side without volumes.
bool drive_not_exist(std::wstring const& path, Place const& side);
// Creates a local directory with its parents, with rights where given (Place::make_folders);
// false after reporting a failure.
bool local_dir_created(std::wstring const& path, char const* message_id,
                       std::optional<std::filesystem::perms> rights = std::nullopt);
// Makes sure a target directory exists (empty: the item's target). A folder made takes the
// rights of `like`, its source folder (empty with an empty directory: the item's source), where
// the source keeps them. True in a dry run and when the target's volume is not mounted (nothing
// is created then).
bool create_target_dir_if_not_exist(PassContext const& pass, std::wstring const& directory,
                                    std::wstring const& like = {});
// Makes sure a source directory exists (two-way items), taking the rights of `like`, its target
// folder, where the target keeps them. True in a dry run.
bool create_source_dir(PassContext const& pass, std::wstring const& directory,
                       std::wstring const& like = {});
// The rights of a folder on a side, for a folder made after it on the other side; none for an
// empty path and where the side keeps none.
std::optional<std::filesystem::perms> rights_like(Place const& side, std::wstring const& folder);
// rights_like for a folder about to be made on `side` after `like` on `other`: none for a local
// folder that stands and between two remote sides.
std::optional<std::filesystem::perms> rights_for_made(Place const& side, std::wstring const& folder,
                                                      Place const& other, std::wstring const& like);

// Deletes one file now (locally the way the settings ask); true when it is gone, false after
// reporting the failure with the message id.
bool deleted(std::wstring const& path, Place const& side, char const* message_id);

// Deferred work and the mass-deletion guard (core/sync/PassEnd.cpp).
// Applies the mass-deletion rule to the pass's pending deletions that a confirmation does not
// cover, with its once-per-item report; true when those are refused (never in a dry run).
bool deletions_refused(PassContext const& pass, std::vector<PendingDeletion> const& deletions);
// Takes both queues from the state and carries them out in order unless the guard refuses
// them or a stop is requested; a confirmed pass carries out only the confirmed deletions.
void carry_out_deferred(PassContext& pass);
// Removes an emptied directory (rmdir only); a missing or non-empty one is left silently.
void remove_dir_if_empty(PassContext const& pass, std::wstring const& path, Place const& side);
// The end of a walk: the deferred work, the link counts, the link-mode warning.
void finish_pass(PassContext& pass);

// Links in the walk (core/sync/links/LinkReports.cpp, core/sync/links/TargetLinks.cpp).
// Warns once per item about each kind of link counted in the pass; empties the tally.
void report_links(PassContext& pass);
void report_link_count(PassContext const& pass, LinkTally::Count const& count,
                       char const* message_id);
// Follow mode on a two-way or moving item, warned once while it lasts.
void report_mode_conflict(PassContext const& pass);
bool target_is_link(PassContext& pass, std::wstring const& target);
bool link_removed(PassContext& pass, std::wstring const& target);
// Whether a file may be written at the target path (a link there is replaced only when the
// item syncs deletions); false after reporting.
bool target_usable(PassContext& pass, std::wstring const& target);
// True when a link entry is left out by the exclusions or the wildcard.
bool link_filtered(PassContext const& pass, std::wstring const& name, std::wstring const& path,
                   Place const& side, bool leads_to_dir, std::wstring const& wildcard);
// A local source link into a system area: counted and true.
bool system_link_skipped(PassContext& pass, std::wstring const& source);

// Visits the files (and links in AsLink mode) that exist only in the target directory, for
// items that sync deletions or are two-way (core/sync/walk/TargetOnly.cpp). With
// remembered_only, only entries the state remembers, unchanged since, are visited.
void sync_target_only_entries(PassContext& pass, std::wstring const& source_dir,
                              std::wstring const& target_dir, std::wstring const& wildcard,
                              std::set<std::wstring> const& source_names,
                              bool remembered_only = false);

// A staging name (".kvo-part") met by a walk: never an entry, and never removed by the walk
// (the pass cleared the leftovers its staging record names before it began).
bool staging_entry(std::wstring const& name);

// A file name that is not valid UTF-8 cannot be named safely: such an entry of `directory`
// is skipped with a report hint. True when the name (raw bytes) must be skipped.
bool skip_undecodable(std::string const& name, std::wstring const& directory);
// The same for an entry of a local listing, and an entry of `directory` on `side` whose name
// the other side cannot hold is skipped as well (noted in `skipped`): neither side's file of
// that name is written or removed.
bool skip_unnamable(PassContext const& pass, PlaceEntry const& entry, std::wstring const& directory,
                    Place const& side, SkippedNames& skipped);
// A remote side's listing of `folder` without the entries whose names the other side cannot
// hold; those are logged once while they last. A local side's comes back as it is: its visits
// skip such names one by one.
PlaceListing named_only(PassContext const& pass, Place const& side, std::wstring const& folder,
                        PlaceListing listing);

// The listings of the folder pair the walk is in (core/sync/walk/FolderScope.cpp). A side's
// folder is listed when a visit first asks (through the pair's descriptor where it is held
// open), and every later visit of the pair in this pass reads that listing. One that is not
// complete, or a target listing whose folder the pass changed since, is taken anew at the
// next ask, so that a folder that cannot be listed fails each visit as it would alone. Valid
// until the next ask of that side; throws std::logic_error outside a pair.
PlaceListing const& pair_listing(PassContext const& pass, bool target);
// Listings of the pair's folders taken before its visit (by the checks of the roots).
void adopt_listings(PassContext const& pass, PairListings taken);
// Lists the pair's local target folder, just made by the pass, to see whether it is empty
// (OpenFolders::target_empty).
void note_target_empty(PassContext const& pass);
// In a dry run, a remote target folder of the pair that is missing lists as the empty folder
// the pass would make there, so that the run's copies into it are planned.
void list_unmade_target(PassContext const& pass);

// Publishes the copies handed on so far, before an action that is not such a copy.
void publish_copies(PassContext const& pass);
// Logs the Error line and the report line of a failed side operation: the message id's text,
// the path and the reason's text (none for the generic remote write reason).
void report_side_failure(char const* message_id, PlaceFailure const& failure);

// Whether a source at that path is left in place by a moving item (its volume is read-only)
// and whether its files are moved.
struct MoveMode {
  bool source_read_only = false;
  bool moves = false;
};
MoveMode move_mode(SyncItem const& item);

// Once-per-condition marks shared by every job of the process: true when the key was not marked
// yet (the caller reports it now).
bool mark_refused(std::wstring const& key);
// The condition is gone: a recurrence is reported again.
void clear_refused(std::wstring const& key);

// " (" + the reason's text + ")"; empty for the generic remote file_info_write_error.
std::wstring known_reason(Utilities::FilesystemUtil::FileInfoResult reason);
// The same with the failure's own text of its reason where it has one.
std::wstring known_reason(PlaceFailure const& failure);
// The report line of a failed operation on a side: the message, the path and its known reason.
std::wstring side_failure_text(char const* message_id, PlaceFailure const& failure);
// Reports a refused login or permission as such, naming the account, and returns true; false
// (nothing reported) for any other failure.
bool report_refused_login(PlaceFailure const& failure);

}  // namespace KVO_Core
