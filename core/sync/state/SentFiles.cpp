/*
 * Remembers a SentFile per key in two sorted stores that act as one: a flat table of records whose
 * UTF-8 keys lie back to back in keys_, loaded by add() and sorted lazily by order(), and a map
 * for records made since or whose key the table's fields cannot hold. Lookups try the table, then
 * the map. A pass marks each record it reaches as met through meet, remember or keep_below.
 * forget_unmet then drops the rest, and compact folds the map into a rebuilt table. remember,
 * forget and forget_unmet set changed when content differs; add does not.
 */
#include "core/sync/state/SentFiles.h"

#include <algorithm>
#include <limits>

#include "utilities/Util.h"

namespace KVO_Core {

namespace {
std::string utf8(std::wstring const& key) { return Utilities::util::wstring_to_string(key); }
}  // namespace

// A view into keys_ that is good only until keys_ grows or is replaced, so callers take it afresh
// instead of holding it across add or compact.
std::string_view SentFiles::key_of(Record const& record) const {
  return std::string_view(keys_).substr(record.key_at, record.key_size);
}

// stable_sort keeps records of one key in the order add() appended them, so the loop below lets
// the last one win. Example: adds of a:x, b:y, a:z sort to a:x, a:z, b:y and are kept as a:z, b:y.
// The bytes of a:x stay unused in keys_ until compact rebuilds it.
void SentFiles::order() const {
  if (ordered_) return;
  auto const less = [this](Record const& a, Record const& b) { return key_of(a) < key_of(b); };
  std::stable_sort(table_.begin(), table_.end(), less);
  // Of records of one key, the one added last stands.
  std::vector<Record> kept;
  kept.reserve(table_.size());
  for (Record const& record : table_) {
    if (!kept.empty() && key_of(kept.back()) == key_of(record))
      kept.back() = record;
    else
      kept.push_back(record);
  }
  table_ = std::move(kept);
  ordered_ = true;
}

// Binary search over the ordered table with a string_view, so no Record is built to compare. A
// gone record counts as absent. The pointer is good only until the table is sorted, compacted or
// added to.
SentFiles::Record* SentFiles::find(std::string const& key) {
  order();
  auto const found = std::lower_bound(
      table_.begin(), table_.end(), std::string_view(key),
      [this](Record const& record, std::string_view wanted) { return key_of(record) < wanted; });
  if (found == table_.end() || found->gone || key_of(*found) != key) return nullptr;
  return &*found;
}

// Looks in the table first, then the map. Marking the record met is what keeps it through the next
// forget_unmet.
std::optional<SentFile> SentFiles::meet(std::wstring const& key) {
  std::string const bytes = utf8(key);
  if (Record* const record = find(bytes)) {
    record->met = true;
    return record->file;
  }
  auto const added = added_.find(bytes);
  if (added == added_.end()) return std::nullopt;
  added->second.met = true;
  return added->second.file;
}

// Marks the record met whether or not it changes, and sets changed only when the stored value
// differs, so a pass that remembers identical files leaves the state unchanged. A key not in the
// table goes to the map: try_emplace adds it met, and an existing map entry is overwritten only
// when it differs.
void SentFiles::remember(std::wstring const& key, SentFile file) {
  std::string bytes = utf8(key);
  if (Record* const record = find(bytes)) {
    record->met = true;
    if (record->file == file) return;
    record->file = file;
    changed = true;
    return;
  }
  auto const [entry, made] = added_.try_emplace(std::move(bytes), Added{file});
  entry->second.met = true;
  if (!made && entry->second.file == file) return;
  entry->second.file = file;
  changed = true;
}

// Marks a table record gone instead of erasing it, so positions and key offsets stay valid until
// compact. find skips gone records, so gone_ counts each one once. Any map entry of the key is
// erased too.
void SentFiles::forget(std::wstring const& key) {
  std::string const bytes = utf8(key);
  if (Record* const record = find(bytes)) {
    record->gone = true;
    ++gone_;
    changed = true;
  }
  if (added_.erase(bytes) > 0) changed = true;
}

// Keys below a folder all begin with the folder and a slash, and in byte order they lie together
// right after that prefix. Example: for "a/b" the prefix "a/b/" reaches "a/b/c" and "a/b/c/d" but
// stops before "a/bc", since '/' sorts below 'c'.
void SentFiles::keep_below(std::wstring const& directory_key) {
  order();
  if (directory_key.empty()) {
    for (Record& record : table_) record.met = true;
    for (auto& entry : added_) entry.second.met = true;
    return;
  }
  std::string const folder = utf8(directory_key);
  std::string const prefix = folder + "/";
  auto record = std::lower_bound(
      table_.begin(), table_.end(), std::string_view(prefix),
      [this](Record const& r, std::string_view wanted) { return key_of(r) < wanted; });
  for (; record != table_.end() && key_of(*record).starts_with(prefix); ++record)
    record->met = true;
  for (auto entry = added_.lower_bound(prefix);
       entry != added_.end() && entry->first.starts_with(prefix); ++entry)
    entry->second.met = true;
  // The folder's own key lies outside the prefix range, so it is looked up on its own.
  if (Record* const own = find(folder)) own->met = true;
  if (auto const own = added_.find(folder); own != added_.end()) own->second.met = true;
}

// Ends a pass: every live unmet record is forgotten and every met mark is cleared, so the next
// pass starts with none met.
void SentFiles::forget_unmet() {
  for (Record& record : table_) {
    if (!record.gone && !record.met) {
      record.gone = true;
      ++gone_;
      changed = true;
    }
    record.met = false;
  }
  for (auto entry = added_.begin(); entry != added_.end();) {
    if (!entry->second.met) {
      entry = added_.erase(entry);
      changed = true;
      continue;
    }
    entry->second.met = false;
    ++entry;
  }
  compact();
}

// Merges the table, minus gone records, with the map in key order into a fresh keys string and
// table, which also drops key bytes left unused by order() or forget. A key the new table cannot
// hold (over 65535 bytes, or past 2^32 - 1 bytes of keys) stays in the map unmet, like the cleared
// table records.
void SentFiles::compact() {
  if (added_.empty() && gone_ == 0) return;
  order();
  std::string keys;
  std::vector<Record> table;
  table.reserve(table_.size() - gone_ + added_.size());
  std::size_t key_bytes = 0;
  for (auto const& entry : added_) key_bytes += entry.first.size();
  keys.reserve(keys_.size() + key_bytes);
  std::map<std::string, Added> kept;
  auto const take = [&](std::string_view key, SentFile const& file) {
    if (key.size() > std::numeric_limits<std::uint16_t>::max() ||
        keys.size() + key.size() > std::numeric_limits<std::uint32_t>::max()) {
      kept.emplace(std::string(key), Added{file, false});
      return;
    }
    Record record;
    record.key_at = static_cast<std::uint32_t>(keys.size());
    record.key_size = static_cast<std::uint16_t>(key.size());
    record.file = file;
    keys += key;
    table.push_back(record);
  };
  auto added = added_.begin();
  for (Record const& record : table_) {
    if (record.gone) continue;
    // Map entries whose keys sort before this record are taken first, so the result stays sorted.
    for (; added != added_.end() && added->first < key_of(record); ++added)
      take(added->first, added->second.file);
    take(key_of(record), record.file);
  }
  for (; added != added_.end(); ++added) take(added->first, added->second.file);
  keys_ = std::move(keys);
  table_ = std::move(table);
  added_ = std::move(kept);
  gone_ = 0;
}

void SentFiles::reserve(std::size_t records, std::size_t key_bytes) {
  table_.reserve(records);
  keys_.reserve(key_bytes);
}

// Appends without sorting. ordered_ survives only while keys arrive strictly increasing; an equal
// or smaller key leaves sorting and the later-wins rule to the next order().
void SentFiles::add(std::wstring const& key, SentFile file) {
  std::string bytes = utf8(key);
  // What the table's fields cannot hold stays in the map.
  if (bytes.size() > std::numeric_limits<std::uint16_t>::max() ||
      keys_.size() + bytes.size() > std::numeric_limits<std::uint32_t>::max()) {
    // Here too a later record of one key replaces an earlier one; it is unmet, like a loaded table
    // record.
    added_.insert_or_assign(std::move(bytes), Added{file, false});
    return;
  }
  Record record;
  record.key_at = static_cast<std::uint32_t>(keys_.size());
  record.key_size = static_cast<std::uint16_t>(bytes.size());
  record.file = file;
  if (ordered_ && !table_.empty() && !(key_of(table_.back()) < bytes)) ordered_ = false;
  keys_ += bytes;
  table_.push_back(record);
}

bool SentFiles::empty() const { return size() == 0; }

// order() runs first because removing duplicate keys shrinks the table; gone records are
// subtracted since they stay in the table until compact.
std::size_t SentFiles::size() const {
  order();
  return table_.size() - gone_ + added_.size();
}

// An empty table counts as ordered.
void SentFiles::clear() {
  keys_.clear();
  table_.clear();
  ordered_ = true;
  added_.clear();
  gone_ = 0;
}

// Merges table and map as compact does, turning each UTF-8 key back into a wide string; the order
// is that of the UTF-8 bytes.
void SentFiles::visit(
    std::function<void(std::wstring const& key, SentFile const& file)> const& take) const {
  order();
  auto const wide = [](std::string_view key) {
    return Utilities::util::string_to_wstring(std::string(key));
  };
  auto added = added_.begin();
  for (Record const& record : table_) {
    if (record.gone) continue;
    for (; added != added_.end() && added->first < key_of(record); ++added)
      take(wide(added->first), added->second.file);
    take(wide(key_of(record)), record.file);
  }
  for (; added != added_.end(); ++added) take(wide(added->first), added->second.file);
}

std::vector<std::pair<std::wstring, SentFile>> SentFiles::records() const {
  std::vector<std::pair<std::wstring, SentFile>> all;
  visit([&](std::wstring const& key, SentFile const& file) { all.emplace_back(key, file); });
  return all;
}

}  // namespace KVO_Core
