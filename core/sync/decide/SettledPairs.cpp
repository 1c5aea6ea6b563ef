#include "core/sync/decide/SettledPairs.h"

#include <utility>

namespace KVO_Core {

namespace {
std::int64_t settled_unix_seconds(SettledPairs::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}
}  // namespace

SettledPairs& SettledPairs::instance() {
  static SettledPairs pairs;
  return pairs;
}

SettledPairs::SettledPairs(ClockSource clock) : clock_(std::move(clock)) {}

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
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
  h ^= h >> 31;
  std::int64_t const whole = std::chrono::seconds(READ_AGAIN_AFTER).count();
  return whole - static_cast<std::int64_t>(h % static_cast<std::uint64_t>(whole / 2));
}

std::int64_t SettledPairs::read_again_share(std::size_t held) {
  return static_cast<std::int64_t>((held + READ_AGAIN_SHARE - 1) / READ_AGAIN_SHARE);
}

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

bool SettledPairs::same(Pair const& pair, ChangeStamp const& source, ChangeStamp const& target) {
  return pair.source_size == source.size && pair.target_size == target.size &&
         pair.source_mtime_ns == source.mtime_ns && pair.source_ctime_ns == source.ctime_ns &&
         pair.target_mtime_ns == target.mtime_ns && pair.target_ctime_ns == target.ctime_ns;
}

SettledPairs::Stamps SettledPairs::stamps_of(Key const& key, Pair const& pair) {
  return {{key.source_device, key.source_inode, pair.source_size, pair.source_mtime_ns,
           pair.source_ctime_ns, true},
          {key.target_device, key.target_inode, pair.target_size, pair.target_mtime_ns,
           pair.target_ctime_ns, true},
          pair.read_at};
}

SettledPairs::Shard& SettledPairs::shard_of(Table& table, Key const& key) {
  // The high bits: the low ones pick the bucket within the shard.
  return table.shards[(KeyHash{}(key) >> 32) % SHARDS];
}

SettledPairs::Table* SettledPairs::find_table(std::wstring const& item) const {
  std::shared_lock lock(mutex_);
  auto const found = items_.find(item);
  return found != items_.end() ? found->second.get() : nullptr;
}

SettledPairs::Table& SettledPairs::make_table(std::wstring const& item) {
  if (Table* const table = find_table(item)) return *table;
  std::unique_lock lock(mutex_);
  std::unique_ptr<Table>& table = items_[item];
  if (!table) {
    table = std::make_unique<Table>();
    table->now = settled_unix_seconds(clock_());
  }
  return *table;
}

bool SettledPairs::known_equal(std::wstring const& item, ChangeStamp const& source,
                               ChangeStamp const& target) {
  Table* const table = find_table(item);
  if (table == nullptr) return false;
  Key const key = key_of(source, target);
  Shard& shard = shard_of(*table, key);
  std::lock_guard lock(shard.mutex);
  auto const found = shard.pairs.find(key);
  if (found == shard.pairs.end()) return false;
  Pair& pair = found->second;
  if (pair.stale) return false;
  if (!same(pair, source, target)) {
    shard.pairs.erase(found);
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
  Table* const table = find_table(item);
  if (table == nullptr) return false;
  for (Shard& shard : table->shards) {
    std::lock_guard lock(shard.mutex);
    if (!shard.pairs.empty()) return true;
  }
  return false;
}

void SettledPairs::adopt(std::wstring const& item, std::function<void(Visit const&)> const& read) {
  if (Table* const table = find_table(item)) {
    std::shared_lock lock(mutex_);
    if (table->adopted) return;
  }
  if (knows(item)) return;
  Table* const table = &make_table(item);
  {
    std::unique_lock lock(mutex_);
    if (table->adopted) return;
    table->adopted = true;
  }
  // Unmet in this pass: a pair its walk does not meet again is dropped at its end.
  std::uint32_t const unmet = table->pass.load() - 1;
  std::size_t held = 0;
  read([&](Stamps const& pair) {
    if (!pair.source.change_time_kept || !pair.target.change_time_kept) return;
    Key const key = key_of(pair.source, pair.target);
    Shard& shard = shard_of(*table, key);
    std::lock_guard shard_lock(shard.mutex);
    // A later record of the same files is the newer.
    Pair stored = pair_of(pair.source, pair.target, pair.read_at);
    stored.pass = unmet;
    stored.stored = true;
    held += shard.pairs.insert_or_assign(key, stored).second;
  });
  table->read_again_left = read_again_share(held);
}

std::optional<SettledPairs::Gained> SettledPairs::unsaved(std::wstring const& item) {
  Table* const table = find_table(item);
  if (table == nullptr) return std::nullopt;
  Gained gained;
  {
    std::lock_guard lock(table->gained_mutex);
    if (table->gained == 0) return std::nullopt;
    gained.count = std::exchange(table->gained, 0);
    gained.replaces = std::exchange(table->replaces, false);
  }
  for (Shard& shard : table->shards) {
    std::lock_guard lock(shard.mutex);
    gained.held += shard.pairs.size();
  }
  return gained;
}

void SettledPairs::store(std::wstring const& item, bool every, Visit const& visit) {
  Table* const table = find_table(item);
  if (table == nullptr) return;
  for (Shard& shard : table->shards) {
    std::lock_guard lock(shard.mutex);
    for (auto& [key, pair] : shard.pairs) {
      if (!every && pair.stored) continue;
      // Counted stored before it is: where the write fails, a pair read again later has the file
      // written whole, never a second record added.
      pair.stored = true;
      visit(stamps_of(key, pair));
    }
  }
}

std::vector<SettledPairs::Stamps> SettledPairs::pairs(std::wstring const& item) const {
  Table* const table = find_table(item);
  if (table == nullptr) return {};
  std::vector<Stamps> pairs;
  for (Shard& shard : table->shards) {
    std::lock_guard lock(shard.mutex);
    for (auto const& [key, pair] : shard.pairs) pairs.push_back(stamps_of(key, pair));
  }
  return pairs;
}

void SettledPairs::forget(std::wstring const& item) {
  std::unique_lock lock(mutex_);
  items_.erase(item);
}

void SettledPairs::remember(std::wstring const& item, ChangeStamp const& source,
                            ChangeStamp const& target, Clock::time_point start) {
  if (!source.change_time_kept || !target.change_time_kept) return;
  std::int64_t const settled = settled_before(start);
  if (source.ctime_ns >= settled || target.ctime_ns >= settled) return;
  std::int64_t const read_at = settled_unix_seconds(start);
  Table* const table = &make_table(item);
  Key const key = key_of(source, target);
  Shard& shard = shard_of(*table, key);
  std::lock_guard lock(shard.mutex);
  auto const [found, added] = shard.pairs.try_emplace(key);
  Pair& pair = found->second;
  bool const stored =
      !added && !pair.stale && same(pair, source, target) && pair.read_at == read_at && pair.stored;
  if (!stored) {
    std::lock_guard gained_lock(table->gained_mutex);
    ++table->gained;
    if (!added && pair.stored) table->replaces = true;
  }
  pair = pair_of(source, target, read_at);
  pair.pass = table->pass.load(std::memory_order_relaxed);
  pair.stored = stored;
}

void SettledPairs::sweep(std::wstring const& item) {
  Table* const table = find_table(item);
  if (table == nullptr) return;
  std::uint32_t const pass = table->pass.load();
  std::size_t held = 0;
  for (Shard& shard : table->shards) {
    std::lock_guard lock(shard.mutex);
    std::erase_if(shard.pairs, [&](auto const& entry) { return entry.second.pass != pass; });
    held += shard.pairs.size();
  }
  table->now = settled_unix_seconds(now());
  table->read_again_left = read_again_share(held);
  ++table->pass;
}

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
