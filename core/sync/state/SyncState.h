// The remembered state of one sync item: for each file or link pair that was in step at the end
// of a pass, what both sides looked like then, keyed by the path relative to the item root with
// "/" separators, and (for a one-way mirror that remembers its pairs) the folders it synced. During
// a pass it also collects the work put off to the pass's end. Used by the one thread that runs the
// item; no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "core/sync/state/SentFiles.h"

namespace KVO_Core {

class DeletionSet;

struct FileState {
  std::uint64_t size = 0;  // the source's size at the last pass (one value for both sides)
  std::filesystem::file_time_type source_time{};
  std::filesystem::file_time_type target_time{};
  std::optional<std::wstring> link_target;  // engaged for a link pair; size and times are 0
  bool seen = false;                        // met in this pass; never stored
  // Recorded by a pass that keeps its records apart, which ends with it; never stored.
  bool recorded = false;
};

// A file entry as a time index holds it: its size, its remembered time on one side and its key,
// which points at the key of the entries map (a map key stays put while its entry lives).
struct TimedKey {
  std::uint64_t size = 0;
  std::filesystem::file_time_type time{};
  std::wstring const* key = nullptr;  // null only in a bound, where it sorts before every key
};

struct TimedKeyOrder {
  bool operator()(TimedKey const& a, TimedKey const& b) const;
};

using TimeIndex = std::set<TimedKey, TimedKeyOrder>;
using TimeRange = std::ranges::subrange<TimeIndex::const_iterator>;

struct PendingDeletion {
  std::wstring key;
  std::wstring source;
  std::wstring target;
  bool target_side = false;  // true: the target file goes; false: the source file
  std::uint64_t size = 0;    // of the file that goes; 0 for a link
  bool link = false;
  // A one-way target file that the item has no record of writing: another hand's, or one that
  // was there before the item's first pass. The guard refuses such a deletion whatever the count.
  bool unrecorded = false;
};

struct PendingDirRemoval {
  std::wstring path;
  bool target_side = false;  // true: a folder of the target; false: of the source
};

class SyncState {
 public:
  using Entries = std::map<std::wstring, FileState>;

  SyncState(std::wstring source, std::wstring target, Entries entries = {});
  // Moving keeps the map's nodes and so the keys the indexes point at; a copy indexes its own.
  SyncState(SyncState&&) = default;
  SyncState& operator=(SyncState&&) = default;
  SyncState(SyncState const& other);
  SyncState& operator=(SyncState const& other);

  // The entry of key, null when none. The pointer is valid until the entry is changed.
  FileState const* find(std::wstring const& key) const;
  // Remembers the pair and marks the key seen; `changed` only when the value differs.
  void record(std::wstring const& key, FileState value);
  void seen(std::wstring const& key);
  // Marks the entry of key seen and gives it; null when none (nothing is marked then).
  FileState const* meet(std::wstring const& key);
  void forget(std::wstring const& key);
  // Drops every entry not seen in this pass and clears the seen keys; the entries the pass kept
  // apart are indexed again.
  void forget_unseen();
  // Marks every entry and folder at or below the directory key seen, so the pass's end forgets
  // none of them (a folder that could not be listed leaves its entries alone).
  void keep_below(std::wstring const& directory_key);
  // Remembers the folder of the key as synced and marks it seen in this pass.
  void met_folder(std::wstring const& key);
  // The file entries of that size whose remembered time on one side (the source's when
  // source_side) lies in [earliest, latest], in time order, without copying: a lookup costs the
  // same however many entries share the size. Valid until an entry is changed.
  TimeRange with_size(
      std::uint64_t size, bool source_side,
      std::filesystem::file_time_type earliest = std::filesystem::file_time_type::min(),
      std::filesystem::file_time_type latest = std::filesystem::file_time_type::max()) const;
  void unindex(std::wstring const& key);
  // Some entry lies below the directory key, or lay there until a rename of this pass, or the
  // folder itself or one below it is remembered.
  bool knows_below(std::wstring const& directory_key) const;
  // Puts a deletion off, unless its key was already handled by a rename in this pass.
  void defer(PendingDeletion deletion);
  void defer(PendingDirRemoval removal);
  // Takes the first put-off deletion of key back out of the list.
  std::optional<PendingDeletion> claim(std::wstring const& key);
  void renamed(std::wstring const& key);
  std::vector<PendingDeletion> take_deletions();
  std::vector<PendingDirRemoval> take_dir_removals();
  bool indexed(FileState const& value) const;

  // A member added here is copied by the copy constructor as well.
  std::wstring source;
  std::wstring target;
  Entries entries;
  // Every file entry by size and remembered time, one index per side: a key leaves them in one
  // step however many share its size and time. Not kept for a state of deletions only, which
  // looks for no renames.
  TimeIndex by_source_time;
  TimeIndex by_target_time;
  // Keys met in this pass that have no entry; an entry carries its own mark.
  std::set<std::wstring> seen_keys;
  // Keys of the folders that a mirror remembering its pairs synced: one deleted in the source
  // goes from the target even when no remembered file lay in it (empty subfolders, empty files
  // that were not copied), while one only the user made there stays. Those met in this pass are
  // also in folders_met (never stored).
  std::set<std::wstring> folders;
  std::set<std::wstring> folders_met;
  bool changed = false;
  std::vector<PendingDeletion> deletions;
  std::vector<PendingDirRemoval> dir_removals;
  std::set<std::wstring> renamed_keys;
  // A confirmation lifts the guards that refuse a whole pass (a side that looks unmounted, a
  // mass deletion). A real pass may then carry out the confirmed deletions only: every other
  // deletion meets the guard and is never carried out in that pass; none confirmed without a set.
  bool mass_deletion_confirmed = false;
  std::shared_ptr<DeletionSet const> confirmed_deletions;
  bool deletions_only = false;  // lives for one pass, never written, no rename detection
  // The pass began with no entry, so no file it meets can be an old name; never stored.
  bool began_empty = false;
  // Set for the passes of a run: an entry a pass records (new or changed) stays out of the time
  // indexes until the pass ends. Both its names stood then, so it is no old name of a rename,
  // and whether a copy under way has recorded it yet changes no lookup. Never stored.
  bool records_apart = false;
  // Key -> time of the file to delete as it was classified: a put-off deletion is carried out
  // only while size and time are still these. Emptied with the queues at the pass's end.
  std::map<std::wstring, std::filesystem::file_time_type> deletion_times;
  // Local folders where this pass placed a new file without syncing its data, each with the
  // device that held it then (0: unknown): their file systems are synced before the state is
  // written. Never stored.
  std::map<std::wstring, std::uint64_t> unsynced_folders;
  // Keys without an entry whose pairs a dry run found in step or would copy: the pass it shows
  // would hold them at its end, where the mass-deletion guard counts them. Never stored.
  std::set<std::wstring> dry_pairs;
  // A one-way item's copies onto a target that did not take their times; stored with the state,
  // whatever else the item keeps.
  SentFiles sent;
};

}  // namespace KVO_Core
