/*
 * Keeps one item's remembered pairs in an ordered map and mirrors each indexable file entry into
 * two sets. Each set is ordered by size, one side's time and a pointer to the map's own key, so a
 * lookup by size and time range needs no scan. Every change to an entry goes through unindex
 * before and index after, because the sets find an element by the entry's current size and time.
 * Seen marks set during a pass decide, in forget_unseen at its end, which entries and folders
 * stay. Entries recorded apart rejoin the indexes there, and queued deletions and folder removals
 * are taken out whole.
 */
#include "core/sync/state/SyncState.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace KVO_Core {

namespace {

// Compares only what is stored; seen and recorded are pass marks and never make a pair differ.
bool same(FileState const& a, FileState const& b) {
  return a.size == b.size && a.source_time == b.source_time && a.target_time == b.target_time &&
         a.link_target == b.link_target;
}

bool starts_with(std::wstring const& text, std::wstring const& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Stores the address of the key passed, so it must be the key inside entries, never a copy.
void index(SyncState& state, std::wstring const& key, FileState const& value) {
  state.by_source_time.insert({value.size, value.source_time, &key});
  state.by_target_time.insert({value.size, value.target_time, &key});
}

}  // namespace

// Orders by size, then time, then key text. A null key sorts before every real key of the same
// size and time, so {size, t, nullptr} is a lower bound for the first entry at (size, t); two null
// keys compare equal.
bool TimedKeyOrder::operator()(TimedKey const& a, TimedKey const& b) const {
  if (a.size != b.size) return a.size < b.size;
  if (a.time != b.time) return a.time < b.time;
  if (!b.key) return false;
  return !a.key || *a.key < *b.key;
}

SyncState::SyncState(std::wstring source, std::wstring target, Entries entries)
    : source(std::move(source)), target(std::move(target)), entries(std::move(entries)) {
  for (auto& [key, value] : this->entries) {
    value.seen = false;  // a pass starts having met nothing
    value.recorded = false;
    if (indexed(value)) index(*this, key, value);
  }
}

// Rebuilds the indexes instead of copying them, since the other state's elements point at keys in
// its own map.
SyncState::SyncState(SyncState const& other)
    : source(other.source),
      target(other.target),
      entries(other.entries),
      seen_keys(other.seen_keys),
      folders(other.folders),
      folders_met(other.folders_met),
      changed(other.changed),
      deletions(other.deletions),
      dir_removals(other.dir_removals),
      renamed_keys(other.renamed_keys),
      mass_deletion_confirmed(other.mass_deletion_confirmed),
      confirmed_deletions(other.confirmed_deletions),
      deletions_only(other.deletions_only),
      began_empty(other.began_empty),
      records_apart(other.records_apart),
      deletion_times(other.deletion_times),
      unsynced_folders(other.unsynced_folders),
      dry_pairs(other.dry_pairs),
      sent(other.sent) {
  for (auto const& [key, value] : entries)
    if (indexed(value)) index(*this, key, value);
}

SyncState& SyncState::operator=(SyncState const& other) {
  // Builds a full copy, then move-assigns it, which keeps the copy's map nodes and so the key
  // pointers its freshly built indexes hold.
  if (this != &other) *this = SyncState(other);
  return *this;
}

FileState const* SyncState::find(std::wstring const& key) const {
  auto const found = entries.find(key);
  return found == entries.end() ? nullptr : &found->second;
}

void SyncState::record(std::wstring const& key, FileState value) {
  value.seen = true;
  // In a pass that keeps records apart, the entry stays out of the indexes until forget_unseen.
  value.recorded = records_apart;
  auto const found = entries.find(key);
  if (found == entries.end()) {
    changed = true;
    auto const added = entries.emplace_hint(found, key, std::move(value));
    if (indexed(added->second)) index(*this, added->first, added->second);
    // The key now has an entry, which carries its own seen mark.
    seen_keys.erase(key);
    return;
  }
  FileState& entry = found->second;
  // An unchanged value leaves changed and the indexes as they were.
  if (same(entry, value)) {
    entry.seen = true;
    return;
  }
  changed = true;
  // Must run before the assignment: unindex finds the elements by the old size and times.
  unindex(key);
  entry = std::move(value);
  if (indexed(entry)) index(*this, found->first, entry);
}

bool SyncState::indexed(FileState const& value) const {
  // Links, states of deletions only and entries recorded apart in this pass stay out of both time
  // indexes.
  return !value.link_target && !deletions_only && !value.recorded;
}

void SyncState::seen(std::wstring const& key) {
  auto const found = entries.find(key);
  if (found != entries.end())
    found->second.seen = true;
  else
    seen_keys.insert(key);
}

FileState const* SyncState::meet(std::wstring const& key) {
  auto const found = entries.find(key);
  if (found == entries.end()) return nullptr;
  found->second.seen = true;
  return &found->second;
}

void SyncState::forget(std::wstring const& key) {
  unindex(key);
  if (entries.erase(key) > 0) changed = true;
  seen_keys.erase(key);
}

void SyncState::forget_unseen() {
  for (auto entry = entries.begin(); entry != entries.end();) {
    if (entry->second.seen) {
      entry->second.seen = false;
      // An entry recorded apart rejoins the indexes now that the pass is over; exchange clears its
      // mark in the same step.
      if (std::exchange(entry->second.recorded, false) && indexed(entry->second))
        index(*this, entry->first, entry->second);
      ++entry;
      continue;
    }
    // Unindexed before the erase, while the key its elements point at still exists.
    unindex(entry->first);
    entry = entries.erase(entry);
    changed = true;
  }
  seen_keys.clear();
  // Remembered folders not met in this pass are dropped as well.
  if (std::erase_if(folders, [&](std::wstring const& key) { return !folders_met.contains(key); }))
    changed = true;
  folders_met.clear();
}

void SyncState::keep_below(std::wstring const& directory_key) {
  // An empty key is the item root: every entry and folder is kept.
  if (directory_key.empty()) {
    for (auto& entry : entries) entry.second.seen = true;
    folders_met = folders;
    return;
  }
  // The trailing slash keeps a sibling such as "ab" out for the key "a"; map order puts every key
  // starting with "a/" in one run from lower_bound.
  std::wstring const prefix = directory_key + L"/";
  if (folders.contains(directory_key)) folders_met.insert(directory_key);
  for (auto folder = folders.lower_bound(prefix);
       folder != folders.end() && starts_with(*folder, prefix); ++folder)
    folders_met.insert(*folder);
  for (auto entry = entries.lower_bound(prefix);
       entry != entries.end() && starts_with(entry->first, prefix); ++entry)
    entry->second.seen = true;
  auto const folder = entries.find(directory_key);
  if (folder != entries.end()) folder->second.seen = true;
}

TimeRange SyncState::with_size(std::uint64_t size, bool source_side,
                               std::filesystem::file_time_type earliest,
                               std::filesystem::file_time_type latest) const {
  using Time = std::filesystem::file_time_type;
  // For a range ending at max, the end bound moves to the next size instead of adding to latest,
  // and for the largest size to the index's end, so neither value overflows. Example: size 10 and
  // latest t give the first element at (10, t+1), the first one past the range.
  TimeIndex const& index = source_side ? by_source_time : by_target_time;
  // The first entry past the range: a null key sorts before every key of its size and time.
  auto const end = latest < Time::max()
                       ? index.lower_bound({size, latest + Time::duration(1), nullptr})
                   : size < std::numeric_limits<std::uint64_t>::max()
                       ? index.lower_bound({size + 1, Time::min(), nullptr})
                       : index.end();
  // An inverted range gives an empty subrange.
  if (latest < earliest) return {end, end};
  return {index.lower_bound({size, earliest, nullptr}), end};
}

void SyncState::unindex(std::wstring const& key) {
  auto const entry = entries.find(key);
  // A key with no entry, or one never indexed, erases nothing from the sets.
  if (entry == entries.end()) return;
  by_source_time.erase({entry->second.size, entry->second.source_time, &entry->first});
  by_target_time.erase({entry->second.size, entry->second.target_time, &entry->first});
}

void SyncState::met_folder(std::wstring const& key) {
  if (folders.insert(key).second) changed = true;
  folders_met.insert(key);
}

bool SyncState::knows_below(std::wstring const& directory_key) const {
  std::wstring const prefix = directory_key + L"/";
  if (folders.contains(directory_key)) return true;
  auto const folder = folders.lower_bound(prefix);
  if (folder != folders.end() && starts_with(*folder, prefix)) return true;
  auto const entry = entries.lower_bound(prefix);
  if (entry != entries.end() && starts_with(entry->first, prefix)) return true;
  // A folder whose files were renamed away in this pass was still known when the pass began.
  auto const renamed = renamed_keys.lower_bound(prefix);
  return renamed != renamed_keys.end() && starts_with(*renamed, prefix);
}

void SyncState::defer(PendingDeletion deletion) {
  if (renamed_keys.count(deletion.key) > 0) return;
  deletions.push_back(std::move(deletion));
}

void SyncState::defer(PendingDirRemoval removal) { dir_removals.push_back(std::move(removal)); }

std::optional<PendingDeletion> SyncState::claim(std::wstring const& key) {
  // A linear search; only the first deletion of the key is taken, and any later one stays queued.
  auto const found = std::find_if(deletions.begin(), deletions.end(),
                                  [&](PendingDeletion const& d) { return d.key == key; });
  if (found == deletions.end()) return std::nullopt;
  PendingDeletion claimed = std::move(*found);
  deletions.erase(found);
  return claimed;
}

void SyncState::renamed(std::wstring const& key) { renamed_keys.insert(key); }

// Leaves the queue empty for the next pass.
std::vector<PendingDeletion> SyncState::take_deletions() { return std::exchange(deletions, {}); }

std::vector<PendingDirRemoval> SyncState::take_dir_removals() {
  return std::exchange(dir_removals, {});
}

}  // namespace KVO_Core
