// What every job of one item run shares, owned by the run and passed to its jobs by reference:
// the item, the counter of handled entries, the dry-run flag, the sides and roots, the state, the
// link tally, the run's read-ahead and copy pipeline, and the folder pair the walk holds open;
// and the operations over that data: side paths and state keys, what the pass keeps remembered,
// folder creation and the publishing of handed-on copies.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/config/SyncItem.h"
#include "core/sync/pass/EntryFilter.h"
#include "core/sync/pass/LinkTally.h"
#include "core/sync/sides/Place.h"
#include "core/sync/state/SyncState.h"

namespace KVO_Core {

class CopyPipeline;
class ReadAhead;
struct OpenFolders;  // core/sync/pass/OpenFolders.h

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
  EntryFilter filter;  // the item's wildcard and exclusions, asked by every walker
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
// Nothing remembered at or below the directory key ("" for all) is forgotten at the pass's end:
// a folder that could not be listed says nothing of what lies below it.
void keep_below(PassContext const& pass, std::wstring const& directory_key);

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

// Publishes the copies handed on so far, before an action that is not such a copy.
void publish_copies(PassContext const& pass);

}  // namespace KVO_Core
