/*
 * Remembers, per item, file pairs found equal, keyed by both files' device and inode and grouped
 * by a hash of the source folder. With a kept file, a folder's pairs are read in the first time
 * the pass asks for them. They are marked as unmet until known_equal or remember meets them, and
 * only met pairs are written back when the walk leaves the folder or the pass ends. Without a kept
 * file, sweep drops unmet pairs and starts the next pass. Three levels of lock apply: mutex_ for
 * the tables and clock, each table's mutex for its folders, and each folder's own mutex for its
 * pairs.
 */
#include "core/sync/decide/SettledPairs.h"

#include <algorithm>

#include <utility>

namespace KVO_Core {

namespace {
// duration_cast truncates toward zero, so a pair read within one second shares one read_at.
std::int64_t settled_unix_seconds(SettledPairs::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}
}  // namespace

// A function-local static: built on the first call, and its initialisation is thread-safe.
SettledPairs& SettledPairs::instance() {
  static SettledPairs pairs;
  return pairs;
}

SettledPairs::SettledPairs(ClockSource clock) : clock_(std::move(clock)) {}

// Starts from the source inode and folds in the other three parts in turn, so swapping source and
// target gives a different hash.
std::size_t SettledPairs::KeyHash::operator()(Key const& key) const {
  std::size_t h = std::hash<std::uint64_t>{}(key.source_inode);
  for (std::uint64_t const part : {key.source_device, key.target_device, key.target_inode})
    h = h * 0x9E3779B97F4A7C15ULL + std::hash<std::uint64_t>{}(part);
  return h;
}

SettledPairs::Key SettledPairs::key_of(ChangeStamp const& source, ChangeStamp const& target) {
  return {source.device, source.inode, target.device, target.inode};
}

std::int64_t SettledPairs::lifetime_of(Key const& key) {
  // Stable across runs: the pair's inodes and devices, mixed so that neighbouring inodes spread.
  std::uint64_t h = KeyHash{}(key);
  // Further mixing of the hash bits, so the remainder taken below is spread even for keys whose
  // hashes are close.
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
  h ^= h >> 31;
  std::int64_t const whole = std::chrono::seconds(READ_AGAIN_AFTER).count();
  // whole is 86400 and the remainder is below 43200, so the result lies in 43201..86400: h % 43200
  // == 0 gives a full day, 43199 gives 43201 seconds.
  return whole - static_cast<std::int64_t>(h % static_cast<std::uint64_t>(whole / 2));
}

// Rounds up: 0 held gives 0, 1 gives 1, and 25 gives 3.
std::int64_t SettledPairs::read_again_share(std::size_t held) {
  return static_cast<std::int64_t>((held + READ_AGAIN_SHARE - 1) / READ_AGAIN_SHARE);
}

// pass, stale and stored keep their defaults; callers set them.
SettledPairs::Pair SettledPairs::pair_of(ChangeStamp const& source, ChangeStamp const& target,
                                         std::int64_t read_at) {
  Pair pair;
  pair.source_size = source.size;
  pair.target_size = target.size;
  pair.source_mtime_ns = source.mtime_ns;
  pair.source_ctime_ns = source.ctime_ns;
  pair.target_mtime_ns = target.mtime_ns;
  pair.target_ctime_ns = target.ctime_ns;
  pair.read_at = read_at;
  return pair;
}

// Device and inode are already matched through the key, so only sizes and both times are compared.
bool SettledPairs::same(Pair const& pair, ChangeStamp const& source, ChangeStamp const& target) {
  return pair.source_size == source.size && pair.target_size == target.size &&
         pair.source_mtime_ns == source.mtime_ns && pair.source_ctime_ns == source.ctime_ns &&
         pair.target_mtime_ns == target.mtime_ns && pair.target_ctime_ns == target.ctime_ns;
}

// change_time_kept is written as true, because remember takes only pairs whose stamps keep the
// change time.
SettledPairs::Stamps SettledPairs::stamps_of(Key const& key, Pair const& pair) {
  return {{key.source_device, key.source_inode, pair.source_size, pair.source_mtime_ns,
           pair.source_ctime_ns, true},
          {key.target_device, key.target_inode, pair.target_size, pair.target_mtime_ns,
           pair.target_ctime_ns, true},
          pair.read_at};
}

// Trailing slashes are cut first, so "a/b/" and "a/b" give one folder, and an all-slash path
// hashes like an empty one.
SettledPairs::Folder SettledPairs::folder_at(std::wstring const& path) {
  std::size_t length = path.size();
  while (length > 0 && path[length - 1] == L'/') --length;
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (std::size_t i = 0; i < length; ++i)
    h = (h ^ static_cast<std::uint64_t>(path[i])) * 0x100000001B3ULL;
  return h;
}

// A path without a slash, or with only a leading one, gives the folder of the empty path: "x" and
// "/x" share a folder.
SettledPairs::Folder SettledPairs::folder_of_file(std::wstring const& path) {
  std::size_t const slash = path.rfind(L'/');
  return folder_at(slash == std::wstring::npos ? std::wstring() : path.substr(0, slash));
}

// The shared_ptr keeps the table alive for the caller even if forget erases it meanwhile.
std::shared_ptr<SettledPairs::Table> SettledPairs::find_table(std::wstring const& item) const {
  std::shared_lock lock(mutex_);
  auto const found = items_.find(item);
  return found != items_.end() ? found->second : nullptr;
}

// Another thread may make the table between the shared lookup and the exclusive lock, hence the
// null check after operator[]. A table made here has no kept file and pass 0.
std::shared_ptr<SettledPairs::Table> SettledPairs::make_table(std::wstring const& item) {
  if (std::shared_ptr<Table> table = find_table(item)) return table;
  std::unique_lock lock(mutex_);
  std::shared_ptr<Table>& table = items_[item];
  if (!table) {
    table = std::make_shared<Table>();
    table->now = settled_unix_seconds(clock_());
  }
  return table;
}

// The returned reference stays valid while other folders are added, because each Pairs lives
// behind its own unique_ptr. Only leave, end or sweep erase it, under the exclusive lock.
SettledPairs::Pairs& SettledPairs::pairs_of(Table& table, Folder folder) {
  {
    std::shared_lock lock(table.mutex);
    auto const found = table.folders.find(folder);
    if (found != table.folders.end()) return *found->second;
  }
  std::unique_lock lock(table.mutex);
  std::unique_ptr<Pairs>& pairs = table.folders[folder];
  if (pairs) return *pairs;
  pairs = std::make_unique<Pairs>();
  // A folder already stored in this pass starts empty instead of being read back from what this
  // pass just wrote.
  if (table.kept == nullptr || table.left.contains(folder)) return *pairs;
  // Unmet in this pass: a pair its walk does not meet again is dropped when it leaves the folder.
  std::uint32_t const unmet = table.pass.load() - 1;
  pairs->pairs.reserve(table.kept->held(folder));
  std::int64_t const now = table.now.load(std::memory_order_relaxed);
  table.kept->read(folder, [&](Stamps const& stamps) {
    // Read while the clock ran ahead: taken as read now, not put off until that time comes.
    std::int64_t const read_at = std::min(stamps.read_at, now);
    Pair pair = pair_of(stamps.source, stamps.target, read_at);
    pair.pass = unmet;
    // A clamped pair is not as the file holds it, so gained rises and end reports that the file
    // changed.
    pair.stored = read_at == stamps.read_at;
    if (!pair.stored) ++table.gained;
    // A later record of the same files is the newer.
    pairs->pairs.insert_or_assign(key_of(stamps.source, stamps.target), pair);
  });
  return *pairs;
}

void SettledPairs::begin(std::wstring const& item, SettledPairsFile& kept) {
  auto table = std::make_shared<Table>();
  table->kept = &kept;
  table->held = kept.held();
  table->pass = 1;
  table->read_again_left = read_again_share(table->held);
  std::unique_lock lock(mutex_);
  table->now = settled_unix_seconds(clock_());
  items_[item] = std::move(table);
}

void SettledPairs::enter(std::wstring const& item, Folder folder) {
  std::shared_ptr<Table> const table = find_table(item);
  if (table && table->kept) pairs_of(*table, folder);
}

// For example, a folder holding 5 records whose 5 pairs were all met as read is kept. If one of
// them was remembered anew, all 5 are written. If one went unmet, 4 are written.
void SettledPairs::store(Table& table, Folder folder, Pairs& pairs) {
  std::uint32_t const pass = table.pass.load();
  std::lock_guard pairs_lock(pairs.mutex);
  std::size_t count = 0;
  std::size_t as_kept = 0;
  for (auto const& [key, pair] : pairs.pairs)
    if (pair.pass == pass) {
      ++count;
      as_kept += pair.stored;
    }
  // After one failure, no folder is written for the rest of the pass, but its pairs are still
  // dropped.
  if (!table.failed) {
    try {
      // Every record of the folder met as the file holds it: its blocks are kept as they are.
      if (as_kept == count && count == table.kept->held(folder))
        table.kept->keep(folder);
      else
        table.kept->write(folder, count, [&](SettledVisit const& visit) {
          for (auto const& [key, pair] : pairs.pairs)
            if (pair.pass == pass) visit(stamps_of(key, pair));
        });
    } catch (std::system_error const&) {
      // The old file stays: the next pass reads what this one could not keep.
      table.failed = true;
    }
  }
  pairs.pairs.clear();
}

// Does nothing without a kept file or for a folder never entered. Adding the folder to left makes
// a later lookup start empty.
void SettledPairs::leave(std::wstring const& item, Folder folder) {
  std::shared_ptr<Table> const table = find_table(item);
  if (!table || !table->kept) return;
  std::unique_lock lock(table->mutex);
  auto const found = table->folders.find(folder);
  if (found == table->folders.end()) return;
  store(*table, folder, *found->second);
  table->folders.erase(found);
  table->left.insert(folder);
}

// Returns true only when no pair was gained and the count the kept file reports as written equals
// what it held at begin.
std::optional<bool> SettledPairs::end(std::wstring const& item) {
  std::shared_ptr<Table> const table = find_table(item);
  if (!table || !table->kept) return std::nullopt;
  std::optional<bool> same_as_kept;
  {
    std::unique_lock lock(table->mutex);
    for (auto& [folder, pairs] : table->folders) store(*table, folder, *pairs);
    table->folders.clear();
    if (!table->failed)
      same_as_kept = table->gained.load() == 0 && table->kept->written() == table->held;
  }
  forget(item);
  return same_as_kept;
}

bool SettledPairs::known_equal(std::wstring const& item, Folder folder, ChangeStamp const& source,
                               ChangeStamp const& target) {
  std::shared_ptr<Table> const table = find_table(item);
  if (table == nullptr) return false;
  Key const key = key_of(source, target);
  Pairs& pairs = pairs_of(*table, folder);
  std::lock_guard lock(pairs.mutex);
  auto const found = pairs.pairs.find(key);
  if (found == pairs.pairs.end()) return false;
  Pair& pair = found->second;
  if (pair.stale) return false;
  // A pair whose stamps changed is erased, so the folder's next store drops it.
  if (!same(pair, source, target)) {
    pairs.pairs.erase(found);
    return false;
  }
  // Kept until the pass ends unless remembered anew: its record on disk is to be replaced.
  if (pair.read_at + lifetime_of(key) <= table->now.load(std::memory_order_relaxed) &&
      table->read_again_left.fetch_sub(1, std::memory_order_relaxed) > 0) {
    pair.stale = true;
    return false;
  }
  pair.pass = table->pass.load(std::memory_order_relaxed);
  return true;
}

bool SettledPairs::knows(std::wstring const& item) const {
  std::shared_ptr<Table> const table = find_table(item);
  if (table == nullptr) return false;
  // held covers pairs not yet read in from the kept file. Otherwise only the folders in memory
  // tell.
  if (table->held > 0) return true;
  std::shared_lock lock(table->mutex);
  for (auto const& [folder, pairs] : table->folders) {
    std::lock_guard pairs_lock(pairs->mutex);
    if (!pairs->pairs.empty()) return true;
  }
  return false;
}

// Only pairs of folders now in memory are listed; folders not yet read from a kept file add
// nothing.
std::vector<SettledPairs::Stamps> SettledPairs::pairs(std::wstring const& item) const {
  std::shared_ptr<Table> const table = find_table(item);
  if (table == nullptr) return {};
  std::vector<Stamps> all;
  std::shared_lock lock(table->mutex);
  for (auto const& [folder, pairs] : table->folders) {
    std::lock_guard pairs_lock(pairs->mutex);
    for (auto const& [key, pair] : pairs->pairs) all.push_back(stamps_of(key, pair));
  }
  return all;
}

void SettledPairs::forget(std::wstring const& item) {
  std::unique_lock lock(mutex_);
  items_.erase(item);
}

// Both ctimes must be strictly earlier than start minus SETTLE_TIME. For a start at T, a ctime of
// T-59s is refused and T-61s is taken.
void SettledPairs::remember(std::wstring const& item, Folder folder, ChangeStamp const& source,
                            ChangeStamp const& target, Clock::time_point start) {
  if (!source.change_time_kept || !target.change_time_kept || source.size != target.size) return;
  std::int64_t const settled = settled_before(start);
  if (source.ctime_ns >= settled || target.ctime_ns >= settled) return;
  std::int64_t const read_at = settled_unix_seconds(start);
  std::shared_ptr<Table> const table = make_table(item);
  // A kept file holds pairs of the roots' own file systems only.
  if (SettledPairsFile const* const kept = table->kept;
      kept && (source.device != kept->devices().source || target.device != kept->devices().target))
    return;
  Key const key = key_of(source, target);
  Pairs& pairs = pairs_of(*table, folder);
  std::lock_guard lock(pairs.mutex);
  auto const [found, added] = pairs.pairs.try_emplace(key);
  Pair& pair = found->second;
  // The pair stays stored, and gained stays put, only when it was read from the file unchanged,
  // was not stale and has the same read_at. Assigning a fresh Pair below also clears stale.
  bool const stored =
      !added && !pair.stale && same(pair, source, target) && pair.read_at == read_at && pair.stored;
  if (!stored) ++table->gained;
  pair = pair_of(source, target, read_at);
  pair.pass = table->pass.load(std::memory_order_relaxed);
  pair.stored = stored;
}

// held is counted after the unmet pairs are erased, so the next pass's share is based only on what
// survived. Empty folders are removed.
void SettledPairs::sweep(std::wstring const& item) {
  std::shared_ptr<Table> const table = find_table(item);
  if (table == nullptr) return;
  std::uint32_t const pass = table->pass.load();
  std::size_t held = 0;
  {
    std::unique_lock lock(table->mutex);
    for (auto entry = table->folders.begin(); entry != table->folders.end();) {
      Pairs& pairs = *entry->second;
      std::erase_if(pairs.pairs, [&](auto const& kept) { return kept.second.pass != pass; });
      held += pairs.pairs.size();
      entry = pairs.pairs.empty() ? table->folders.erase(entry) : std::next(entry);
    }
  }
  // now() takes mutex_ itself, so it is asked only after the table's lock is released.
  table->now = settled_unix_seconds(now());
  table->read_again_left = read_again_share(held);
  ++table->pass;
}

// For example, a start at Unix time 1000 s gives 940 000 000 000 ns.
std::int64_t SettledPairs::settled_before(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (start - SETTLE_TIME).time_since_epoch())
      .count();
}

SettledPairs::Clock::time_point SettledPairs::now() const {
  std::shared_lock lock(mutex_);
  return clock_();
}

void SettledPairs::set_clock(ClockSource clock) {
  std::unique_lock lock(mutex_);
  clock_ = std::move(clock);
}

}  // namespace KVO_Core
