// The job of a tree item: walks the source tree and, for a two-way item, the target tree, one
// folder pair at a time; every file goes to a file job, every link by the item's link mode.
// Folders made or deleted on one side since the last pass are told apart with the state; a
// one-way item that syncs deletions carries folders deleted in the source. At a depth of one it
// is the walk of a directory item: the entries of the root pair only, folders left out.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/run/SkippedNames.h"
#include "core/sync/flow/ReadAhead.h"
#include "core/sync/pass/PassContext.h"
#include "core/sync/walk/FoldedNames.h"
#include "utilities/Links.h"

namespace KVO_Core {

class SyncTree {
 public:
  using Names = std::set<std::wstring>;

  // The walk of the pass's item, at a depth of one unless it is a tree item; the pass must
  // outlive the job.
  explicit SyncTree(PassContext& pass);

  // The run's read-ahead for the file jobs (may be null); it must outlive the job.
  void use_read_ahead(ReadAhead* ahead) { pass.read_ahead = ahead; }

  // The whole walk and the end of the pass; failures are reported, never thrown.
  void operator()();

  // At a depth of one: the source entries of the pair the walk is in, in listing order, without
  // a read-ahead; every name met goes to `names`, skipped ones included, unnamable ones not.
  // Throws a file-system error after the entries of a local listing that was cut short.
  void sync_level(std::wstring const& source_dir, std::wstring const& target_dir, Names& names);

 private:
  struct Entry {
    std::wstring name;
    bool is_dir = false;      // with links followed
    bool is_regular = false;  // with links followed
    bool is_link = false;     // the entry itself
    EntryKind kind = EntryKind::File;
    // What a link leads to where the listing tells (none for one that leads nowhere, and for
    // every remote link).
    std::optional<EntryKind> followed;
  };

  enum class DirState : int {
    Both = 0,
    SourceNew = 1,
    TargetNew = 2,
    SourceDeleted = 3,
    TargetDeleted = 4
  };

  struct LinkTarget {
    enum class Kind : int { NoAnswer = 0, Unresolved = 1, FileTarget = 2, DirectoryTarget = 3 };
    Kind kind = Kind::NoAnswer;
    std::filesystem::path resolved;  // DirectoryTarget only
  };

  // One folder pair and everything below it; a failure ends this pair only.
  void sync_tree(std::wstring const& source_dir, std::wstring const& target_dir,
                 DirState dir_state);
  // The source folder's entries in listing order; throws a file-system error.
  std::vector<Entry> list_source(std::wstring const& source_dir) const;
  // One listed source entry; none for a name that cannot be named on the other side (reported,
  // or noted in `skipped`).
  std::optional<Entry> entry_of(PlaceEntry const& listed, std::wstring const& source_dir,
                                SkippedNames& skipped) const;
  // Real subfolders of a target folder (links excluded); empty when the folder is missing;
  // throws "target directory cannot be listed" otherwise.
  Names list_target_dirs(std::wstring const& target_dir) const;
  // Syncs the source entries, a name that a folding target may take for another's after the
  // rest; answers every source name met, skipped ones included.
  Names sync_entries(std::wstring const& source_dir, std::wstring const& target_dir,
                     Names const& target_dirs);
  void sync_entry(Entry const& entry, std::wstring const& source_dir,
                  std::wstring const& target_dir, Names const& target_dirs);
  void sync_subtree(std::wstring const& name, std::wstring const& source_dir,
                    std::wstring const& target_dir, Names const& target_dirs);
  void sync_file_entry(std::wstring const& name, std::wstring const& source_dir,
                       std::wstring const& target_dir);
  // The regular files of a listing that sync_entry hands to a file job, for the read-ahead;
  // names that wait for the others are not read ahead.
  std::vector<ReadAhead::File> files_to_read(std::vector<Entry> const& entries,
                                             FoldedNames const& folded) const;
  static std::vector<std::wstring> names_of(std::vector<Entry> const& entries);
  // The item's filter lets the entry in, by the kind it leads to.
  bool admitted(Entry const& entry) const;
  // A device, FIFO, socket or unnamed kind (always true for a remote source).
  bool special_file(std::wstring const& path) const;
  DirState subtree_state(std::wstring const& name, std::wstring const& source_dir,
                         Names const& target_dirs) const;
  bool known_below(std::wstring const& source_path) const;
  // Makes the folder the state needs; false when that failed (reported).
  bool prepare(std::wstring const& source_dir, std::wstring const& target_dir, DirState dir_state);
  // Queues the removal of a folder deleted on the other side.
  void settle(std::wstring const& source_dir, std::wstring const& target_dir, DirState dir_state);
  // Target-only folders: a two-way item tells new ones from deleted ones by the state; a
  // one-way item that syncs deletions carries them as deleted in the source (one that remembers
  // its pairs only those it synced, and within them only the entries it remembers).
  void sync_target_only_dirs(std::wstring const& source_dir, std::wstring const& target_dir,
                             Names const& source_names, Names const& target_dirs);
  // One-way, syncs deletions, and does not move: the target follows the source.
  bool mirrors_deletions() const;
  // Such an item whose state remembers the pairs of earlier passes.
  bool remembering_mirror() const;
  static wchar_t source_separator() { return L'/'; }
  static wchar_t target_separator() { return L'/'; }
  bool junction_as_link(std::wstring const& path) const;

  // A folder may be made or walked at the target path: a link there is never entered; it is
  // replaced when the item removes extra target entries, else reported (false).
  bool target_dir_usable(std::wstring const& target);
  // The source folder is the target root itself (same device and inode).
  bool is_target_root(std::wstring const& source) const;

  // An entry at a depth of one (core/sync/walk/LevelEntry.cpp): no folder, and no link to one
  // unless links are synced as links; any other link is synced as a file.
  void sync_level_entry(Entry const& entry, std::wstring const& source_dir,
                        std::wstring const& target_dir);
  void sync_level_link(Entry const& entry, std::wstring const& source_path,
                       std::wstring const& target_dir);
  // A remote link that Follow mode syncs as a file at a depth of one: it leads to something
  // that is not a folder.
  bool followed_file_link(Entry const& entry, std::wstring const& source_dir) const;

  // Links in the walk (core/sync/walk/FollowLinks.cpp).
  void start_trail();
  void sync_link_entry(Entry const& entry, std::wstring const& source_path,
                       std::wstring const& target_dir);
  void follow_link_entry(Entry const& entry, std::wstring const& source_path,
                         std::wstring const& source_dir, std::wstring const& target_dir,
                         Names const& target_dirs);
  LinkTarget link_target(Entry const& entry, std::wstring const& source_path) const;
  LinkTarget remote_link_target(std::wstring const& source_path) const;
  // The counter a refusal of the trail goes to; null for none.
  LinkTally::Count* refused_links(Utilities::symlink_util::FollowRefusal refusal);

  // A directory item's walk: the entries of the root pair only.
  bool one_level() const { return pass.item.type != SyncItemType::Tree; }

  PassContext& pass;
  std::optional<Utilities::symlink_util::LinkTrail> trail;
  // What the checks of the roots listed, for the roots' visit.
  PairListings roots_listed;
};

}  // namespace KVO_Core
