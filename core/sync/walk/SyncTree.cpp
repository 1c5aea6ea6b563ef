/*
 * Walks a tree of folder pairs from the two roots. operator() refuses the pass when a root looks
 * unavailable, starts the link trail in Follow mode, walks the roots as a pair both sides hold,
 * then ends the pass. Each sync_tree call runs inside guarded_entry: it makes the missing folder,
 * opens the pair through FolderScope, syncs the source entries, handles entries and folders that
 * only the target holds, and defers the removal of a folder deleted on one side. sync_tree calls
 * itself for subfolders through sync_subtree, follow_link_entry and sync_target_only_dirs. A
 * DirState tells each call which side holds the folder. The root listings taken by the checks are
 * handed only to the outermost scope.
 */
#include "core/sync/walk/SyncTree.h"

#include <cerrno>

#include "core/config/RootOverlap.h"
#include "core/config/VolumeName.h"
#include "core/run/LeftOut.h"
#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/sync/common/EntryNames.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/decide/SettledPairs.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/links/LinkReports.h"
#include "core/sync/links/TargetLinks.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/sides/GuardedEntry.h"
#include "core/sync/walk/FolderScope.h"
#include "core/sync/walk/PassEnd.h"
#include "core/sync/walk/RootAvailability.h"
#include "core/sync/walk/TargetOnly.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;
using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

// An empty tail always matches. A tail longer than the text never does.
bool ends_with(std::wstring const& text, std::wstring const& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The file system's own folder at the root of a drive (where fsck puts what it recovers): none
// of the person's entries, so never deleted or copied back as one only the target holds.
bool drive_lost_and_found(PassContext const& pass, std::wstring const& target_dir,
                          std::wstring const& name) {
  // Only the name at the target root itself, on a local target where is_mountpoint gives a value,
  // is excluded. A lost+found deeper down is an ordinary entry.
  return name == L"lost+found" && target_dir == pass.target_root && !pass.target_side().remote() &&
         Utilities::FilesystemUtil::is_mountpoint(Utilities::to_path(target_dir)).has_value();
}

}  // namespace

SyncTree::SyncTree(PassContext& pass) : pass(pass) {}

void SyncTree::operator()() {
  Utilities::log_at(LogLevel::Debug, L"SyncTree::operator()()");
  if (pass.source_root.empty()) return;
  // A side that looks unmounted must not make every remembered entry look deleted.
  if (refused_for_unavailable_root(pass.item, pass.sides, pass.state, roots_listed) ||
      refused_for_empty_remote_root(pass.item, pass.sides, pass.source_root, pass.target_root,
                                    pass.state, roots_listed)) {
    // An empty key keeps every remembered entry of the item for this pass.
    keep_below(pass, L"");
    return;
  }
  if (pass.follows_links()) start_trail();
  // The roots are always walked as a pair that both sides hold, so neither root is treated as new
  // or deleted.
  sync_tree(pass.source_root, pass.target_root, DirState::Both);
  finish_pass(pass);
}

// If guarded_entry returns false, the pair's remembered entries are kept below it. A failure at
// the root keeps them all, since the empty key covers everything.
void SyncTree::sync_tree(std::wstring const& source_dir, std::wstring const& target_dir,
                         DirState dir_state) {
  Utilities::log_at(LogLevel::Debug, L"sync_tree: " + source_dir + L" -> " + target_dir);
  if (RunContext::stopping()) return;
  bool const ran = guarded_entry(source_dir, target_dir, [&] {
    // A local target folder that this pass makes: one listing rather than a look at each of
    // its files.
    bool const target_made = !pass.target_side().remote() &&
                             (dir_state == DirState::Both || dir_state == DirState::SourceNew) &&
                             !pass.target_side().exists(target_dir);
    if (!prepare(source_dir, target_dir, dir_state)) return;
    // Synced, or deleted in the source and not yet removed from the target.
    if (remembering_mirror() && source_dir != pass.source_root)
      pass.state->met_folder(state_key(pass, source_dir));
    // SourceNew and TargetDeleted mean the target has no folder of its own, so there is nothing
    // there to walk.
    bool const target_walked =
        dir_state != DirState::SourceNew && dir_state != DirState::TargetDeleted;
    FolderScope const open(pass, source_dir, target_dir);
    // The roots' checks listed them already.
    if (pass.folders->enclosing == nullptr) adopt_listings(pass, std::exchange(roots_listed, {}));
    if (dir_state == DirState::Both || dir_state == DirState::SourceNew) list_unmade_target(pass);
    if (target_made) note_target_empty(pass);
    // Target folders are listed only where folders that only the target holds are acted on:
    // two-way sync or mirrored deletions. Otherwise the set stays empty and sync_target_only_dirs
    // does nothing.
    bool const lists_target = (pass.item.flags.twoWaySync || mirrors_deletions()) && target_walked;
    Names const target_dirs = lists_target ? list_target_dirs(target_dir) : Names();
    // One request for the folder rather than a look at each of its files.
    if (!lists_target && target_walked && pass.target_side().listing_answers_looks(target_dir))
      pair_listing(pass, true);
    Names source_names;
    // With TargetNew or SourceDeleted there is no source folder. The names stay empty, and every
    // target entry is then treated as one only the target holds.
    if (dir_state != DirState::TargetNew && dir_state != DirState::SourceDeleted)
      source_names = sync_entries(source_dir, target_dir, target_dirs);
    if (RunContext::stopping()) return;
    if (target_walked)
      sync_target_only_entries(pass, source_dir, target_dir, source_names,
                               dir_state == DirState::SourceDeleted && remembering_mirror());
    sync_target_only_dirs(source_dir, target_dir, source_names, target_dirs);
    // A stop skips settle, so no folder removal is deferred for a pair that was only partly
    // walked.
    if (!RunContext::stopping()) settle(source_dir, target_dir, dir_state);
  });
  // Copies under way stay so into the next folders: they record only their own entries, and
  // whatever reads the state after them waits for them (rename guesses, other actions, the end).
  if (ran) return;
  // Nothing below a pair that failed counts as gone: its remembered entries stay.
  publish_copies(pass);
  keep_below(pass, source_dir == pass.source_root ? std::wstring() : state_key(pass, source_dir));
}

// Makes whichever side's folder is missing. SourceDeleted and TargetDeleted make nothing, since
// their leftover folder is queued for removal by settle.
bool SyncTree::prepare(std::wstring const& source_dir, std::wstring const& target_dir,
                       DirState dir_state) {
  if (dir_state == DirState::Both || dir_state == DirState::SourceNew)
    return create_target_dir_if_not_exist(pass, target_dir, source_dir);
  if (dir_state == DirState::TargetNew) return create_source_dir(pass, source_dir, target_dir);
  return true;
}

// A remote listing that is not complete throws before any entry is built. A local one builds what
// it got and only then throws. skipped.settle is therefore reached only after a complete listing.
std::vector<SyncTree::Entry> SyncTree::list_source(std::wstring const& source_dir) const {
  std::vector<Entry> entries;
  PlaceListing const& listing = pair_listing(pass, false);
  bool const remote = pass.source_side().remote();
  if (remote && !listing.complete) throw ListingFailed(source_dir);
  SkippedNames skipped(source_dir, "name_not_held_skipped");
  for (PlaceEntry const& listed : listing.entries)
    if (std::optional<Entry> entry = entry_of(listed, source_dir, skipped))
      entries.push_back(std::move(*entry));
  // A remote listing left out what the target cannot name before it came here.
  if (remote) return entries;
  if (!listing.complete)
    throw fs::filesystem_error(
        "directory cannot be listed",
        Utilities::to_path(Utilities::util::with_trailing_char(source_dir, L'/')), listing.error);
  skipped.settle();
  return entries;
}

// For a remote source the kinds come straight from the listing: a link is never followed, and
// followed stays empty for it. Locally, the followed kind decides is_dir and is_regular.
std::optional<SyncTree::Entry> SyncTree::entry_of(PlaceEntry const& listed,
                                                  std::wstring const& source_dir,
                                                  SkippedNames& skipped) const {
  Entry entry;
  entry.name = listed.name;
  entry.kind = listed.kind;
  if (pass.source_side().remote()) {
    entry.is_dir = listed.kind == EntryKind::Directory;
    entry.is_regular = listed.kind == EntryKind::File;
    entry.is_link = listed.kind == EntryKind::Link;
    if (!entry.is_link) entry.followed = listed.kind;
    return entry;
  }
  // A name that is not UTF-8, or one the target cannot hold, cannot be named safely on the
  // other side: skipped and reported.
  if (skip_unnamable(pass, listed, source_dir, pass.source_side(), skipped)) return std::nullopt;
  // The listing's own kind answers for all but links, which are followed.
  entry.followed = listed.followed();
  entry.is_dir = entry.followed == EntryKind::Directory;
  entry.is_regular = entry.followed == EntryKind::File;
  // A local junction to a folder counts as a link when junction_as_link says so. Otherwise it is
  // walked as an ordinary folder.
  entry.is_link = listed.kind == EntryKind::Link ||
                  (entry.is_dir && junction_as_link(child_path(source_dir, listed.name)));
  return entry;
}

// In FileContent mode a junction counts as a link only when system_link also holds for it. In any
// other mode every junction does.
bool SyncTree::junction_as_link(std::wstring const& path) const {
  fs::path const p = Utilities::to_path(path);
  return Utilities::symlink_util::junction(p) &&
         (pass.item.flags.symlinks != SymlinkMode::FileContent ||
          Utilities::symlink_util::system_link(p));
}

// Returns only the folder names of the target's listing. A local target folder that does not exist
// (ENOENT) gives an empty set instead of an error, because it may not have been made yet. Names
// are settled only from a complete listing.
SyncTree::Names SyncTree::list_target_dirs(std::wstring const& target_dir) const {
  Names names;
  PlaceListing const& listing = pair_listing(pass, true);
  if (pass.target_side().remote()) {
    if (!listing.complete) throw ListingFailed(target_dir);
    for (PlaceEntry const& remote : listing.entries)
      if (remote.kind == EntryKind::Directory) names.insert(remote.name);
    return names;
  }
  SkippedNames skipped(target_dir, "name_not_held_skipped");
  for (PlaceEntry const& entry : listing.entries)
    if (!skip_unnamable(pass, entry, target_dir, pass.target_side(), skipped) &&
        entry.kind == EntryKind::Directory)
      names.insert(entry.name);
  if (!listing.complete && listing.error.value() != ENOENT)
    throw fs::filesystem_error("target directory cannot be listed", Utilities::to_path(target_dir),
                               listing.error);
  if (listing.complete) skipped.settle();
  return names;
}

// Entries run in two rounds. Those that folded.waits holds back go after all the others. An
// admitted waiting entry that the target holds under another name is then skipped. Every listed
// name goes into the result, even one that is waiting or filtered out, so the target-only passes
// never take it for one only the target holds.
SyncTree::Names SyncTree::sync_entries(std::wstring const& source_dir,
                                       std::wstring const& target_dir, Names const& target_dirs) {
  Names names;
  std::vector<Entry> const entries = list_source(source_dir);
  FoldedNames folded(pass, names_of(entries));
  // Left after the read-ahead's workers are done with the folder.
  SettledFolder const settled(pass.item.name, source_dir);
  std::optional<ReadAhead::Folder> ahead;
  if (pass.read_ahead)
    ahead.emplace(*pass.read_ahead, source_dir, target_dir, files_to_read(entries, folded));
  std::vector<std::size_t> waiting;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    // Each reach passes the loop's position, the same index that files_to_read gave the
    // read-ahead.
    if (ahead) ahead->reach(position);
    names.insert(entries[position].name);
    if (folded.waits(position))
      waiting.push_back(position);
    else
      sync_entry(entries[position], source_dir, target_dir, target_dirs);
    if (RunContext::stopping()) return names;
  }
  for (std::size_t const position : waiting) {
    if (!admitted(entries[position]) ||
        !folded.held_under_another_name(source_dir, target_dir, entries[position].name))
      sync_entry(entries[position], source_dir, target_dir, target_dirs);
    if (RunContext::stopping()) break;
  }
  return names;
}

// Keeps the listing order, so FoldedNames positions match the entries' indices.
std::vector<std::wstring> SyncTree::names_of(std::vector<Entry> const& entries) {
  std::vector<std::wstring> names;
  names.reserve(entries.size());
  for (Entry const& entry : entries) names.push_back(entry.name);
  return names;
}

bool SyncTree::admitted(Entry const& entry) const {
  return pass.filter.admits(entry.name, entry.is_dir ? EntryKind::Directory : EntryKind::File);
}

// Only regular, unlinked, admitted, non-staging files that are not held back by folding are
// queued. Each carries its position so reach lines up with the walk.
std::vector<ReadAhead::File> SyncTree::files_to_read(std::vector<Entry> const& entries,
                                                     FoldedNames const& folded) const {
  std::vector<ReadAhead::File> files;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    Entry const& entry = entries[position];
    if (entry.is_regular && !entry.is_link && pass.filter.admits(entry.name, EntryKind::File) &&
        !Utilities::staging::staging_name(entry.name) && !folded.waits(position))
      files.push_back({position, entry.name});
  }
  return files;
}

void SyncTree::sync_entry(Entry const& entry, std::wstring const& source_dir,
                          std::wstring const& target_dir, Names const& target_dirs) {
  std::wstring const path = child_path(source_dir, entry.name);
  // Staging leftovers are dropped before any mode is considered, so they are never synced,
  // followed or reported.
  if (staging_entry(entry.name, path, !pass.source_side().remote())) return;
  // A staging link left by an interrupted placement is ours, not the user's.
  if (entry.is_link && ends_with(entry.name, L".kvo-link")) return;
  if (one_level()) {
    sync_level_entry(entry, source_dir, target_dir);
    return;
  }
  // Links go by the link mode. Link mode recreates them. A trail follows them. Without a trail, a
  // link to a file is copied as a file, and a link to anything else is only logged.
  if (entry.is_link) {
    if (system_link_skipped(pass, path)) return;
    if (pass.links_as_links()) {
      sync_link_entry(entry, path, target_dir);
    } else if (trail) {
      follow_link_entry(entry, path, source_dir, target_dir, target_dirs);
    } else if (entry.is_regular) {
      sync_file_entry(entry.name, source_dir, target_dir);
    } else {
      Utilities::log_at(LogLevel::Info, translate("symlink_not_followed") + L" " + path);
    }
    return;
  }
  if (entry.is_dir) {
    sync_subtree(entry.name, source_dir, target_dir, target_dirs);
  } else if (entry.is_regular) {
    sync_file_entry(entry.name, source_dir, target_dir);
  } else if (special_file(path)) {
    report_special_file_skipped(path);
  }
}

// A remote entry that reaches here is neither folder, file nor link, so it is always special.
// Locally, none and not_found (an entry gone since the listing) are not reported.
bool SyncTree::special_file(std::wstring const& path) const {
  if (pass.source_side().remote()) return true;
  std::error_code ec;
  fs::file_type const type = fs::symlink_status(Utilities::to_path(path), ec).type();
  return type != fs::file_type::none && type != fs::file_type::not_found &&
         type != fs::file_type::regular && type != fs::file_type::directory &&
         type != fs::file_type::symlink;
}

// A source folder that is the target root itself is skipped, so a target nested in the source is
// never copied into itself. Remote sides are never compared.
bool SyncTree::is_target_root(std::wstring const& source) const {
  if (pass.source_side().remote() || pass.target_side().remote()) return false;
  return same_file(Utilities::to_path(source), Utilities::to_path(pass.target_root));
}

// In link or Follow mode, target_usable decides. Otherwise a target-side link is replaced only in
// a real pass that syncs deletions and once link_removed succeeds. Any other case reports an error
// and skips the folder.
bool SyncTree::target_dir_usable(std::wstring const& target) {
  if (pass.links_as_links() || pass.follows_links()) return target_usable(pass, target);
  if (!target_is_link(pass, target)) return true;
  // Never walk through a target-side link: it may lead out of the item's tree.
  if (!pass.dry_run && pass.item.flags.syncDeletions && link_removed(pass, target)) {
    Utilities::log_at(LogLevel::Info, translate("target_link_replaced"), target);
    return true;
  }
  log_and_report_error(ErrorLine{translate("target_is_link"), target},
                       translate("target_is_link") + target);
  return false;
}

void SyncTree::sync_subtree(std::wstring const& name, std::wstring const& source_dir,
                            std::wstring const& target_dir, Names const& target_dirs) {
  if (!pass.filter.admits(name, EntryKind::Directory)) {
    Utilities::log_at(LogLevel::Debug, L"Ausgeschlossenes Verzeichnis wird uebersprungen: " + name);
    return;
  }
  std::wstring const source = child_path(source_dir, name);
  if (is_target_root(source)) return;
  std::wstring const target = child_path(target_dir, name);
  if (!target_dir_usable(target)) return;
  DirState const dir_state = subtree_state(name, source_dir, target_dirs);
  if (!trail) {
    sync_tree(source, target, dir_state);
    return;
  }
  // The trail records the folder by its name only. leave runs on both paths to keep the trail's
  // depth equal to the walk's.
  trail->enter_directory(Utilities::to_path(name));
  try {
    sync_tree(source, target, dir_state);
  } catch (...) {
    trail->leave();
    throw;
  }
  trail->leave();
}

void SyncTree::sync_file_entry(std::wstring const& name, std::wstring const& source_dir,
                               std::wstring const& target_dir) {
  if (!pass.filter.admits(name, EntryKind::File)) return;
  std::wstring const target = child_path(target_dir, name);
  if (!target_usable(pass, target)) return;
  sync_file(pass, child_path(source_dir, name), target, pass.item.wildcard);
}

// One-way sync, or a target that holds the folder, gives Both. In two-way sync a missing target
// folder gives TargetDeleted when the state knows entries below the source folder, and SourceNew
// otherwise. For example, a new source folder with no remembered entries gives SourceNew.
SyncTree::DirState SyncTree::subtree_state(std::wstring const& name, std::wstring const& source_dir,
                                           Names const& target_dirs) const {
  if (!pass.item.flags.twoWaySync || target_dirs.count(name) > 0) return DirState::Both;
  return known_below(child_path(source_dir, name)) ? DirState::TargetDeleted : DirState::SourceNew;
}

bool SyncTree::known_below(std::wstring const& source_path) const {
  return pass.state != nullptr && pass.state->knows_below(state_key(pass, source_path));
}

// Only queues the leftover folder. It is removed at the end of the pass, and only if it is then
// empty.
void SyncTree::settle(std::wstring const& source_dir, std::wstring const& target_dir,
                      DirState dir_state) {
  if (pass.state == nullptr) return;
  if (dir_state == DirState::SourceDeleted)
    pass.state->defer(PendingDirRemoval{target_dir, true});
  else if (dir_state == DirState::TargetDeleted)
    pass.state->defer(PendingDirRemoval{source_dir, false});
}

// Skips names the source holds, filtered names, the drive's lost+found and names the source holds
// in another form. Remembered folders become SourceDeleted. An unknown folder becomes TargetNew in
// two-way sync and SourceDeleted otherwise, unless a remembering mirror leaves it alone.
void SyncTree::sync_target_only_dirs(std::wstring const& source_dir, std::wstring const& target_dir,
                                     Names const& source_names, Names const& target_dirs) {
  FoldedSourceNames folded(pass, source_names);
  for (std::wstring const& name : target_dirs) {
    if (source_names.count(name) > 0 || !pass.filter.admits(name, EntryKind::Directory) ||
        drive_lost_and_found(pass, target_dir, name) || folded.source_entry(target_dir, name))
      continue;
    std::wstring const source = child_path(source_dir, name);
    bool const known = known_below(source);
    // A mirror that remembers what it synced leaves a folder it never synced alone.
    if (remembering_mirror() && !known) continue;
    DirState const dir_state =
        known || !pass.item.flags.twoWaySync ? DirState::SourceDeleted : DirState::TargetNew;
    sync_tree(source, child_path(target_dir, name), dir_state);
    if (RunContext::stopping()) break;
  }
}

bool SyncTree::mirrors_deletions() const {
  return pass.item.flags.syncDeletions && !pass.item.flags.twoWaySync &&
         !pass.item.flags.delAftercopy;
}

// A mirror counts as remembering only with a state that is not deletions_only.
bool SyncTree::remembering_mirror() const {
  return mirrors_deletions() && pass.state != nullptr && !pass.state->deletions_only;
}

}  // namespace KVO_Core
