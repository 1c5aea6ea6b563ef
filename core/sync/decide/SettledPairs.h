// File pairs whose contents were found equal by reading, kept in memory per item so that a later
// pass need not read them again while neither file has changed. Only sound where the change
// time follows every change: a pair is remembered only on such file systems, and only when both
// files had last changed well before the reading began (never right after the engine's own
// copy, which moves the change time). An item's pairs are kept on disk between runs of the
// process (SettledPairsFile) so that the first pass after a start need not read every pair again.
// Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sync/state/SettledStamps.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

class SettledPairs {
 public:
  using Clock = std::chrono::system_clock;
  using ClockSource = std::function<Clock::time_point()>;
  using ChangeStamp = Utilities::FilesystemUtil::ChangeStamp;

  // How long before a reading both files must have last changed. Writes through a shared
  // mapping are stamped when their pages are next made writable, up to about half a minute
  // later; change times of the same clock tick cannot tell a change that follows the reading.
  static constexpr std::chrono::seconds SETTLE_TIME{60};
  // How long a pair counts as equal without a reading: a change that no stamp showed is found
  // within a day, not never. Each pair is read again after a time of its own between half of this
  // and all of it, so that pairs read in one pass do not all come due in one later pass.
  static constexpr std::chrono::hours READ_AGAIN_AFTER{24};
  // Of the pairs due to be read again, a pass reads at most this share of those the item holds
  // (and at least one); the rest count as equal until a later pass, so that a pass after a day
  // away does not read every pair at once.
  static constexpr std::size_t READ_AGAIN_SHARE = 10;  // one in ten

  using Stamps = SettledStamps;

  // The process's pairs, made on first use.
  static SettledPairs& instance();
  explicit SettledPairs(ClockSource clock = Clock::now);
  SettledPairs(SettledPairs const&) = delete;
  SettledPairs& operator=(SettledPairs const&) = delete;

  // The item read this pair as equal, not so long before its last pass ended (or its pairs were
  // taken) that the pair is due to be read again within this pass's share, and neither file has
  // changed since.
  bool known_equal(std::wstring const& item, ChangeStamp const& source, ChangeStamp const& target);
  // Some pair of the item is remembered: a pass of it has compared before.
  bool knows(std::wstring const& item) const;
  // Takes one pair.
  using Visit = std::function<void(Stamps const&)>;
  // Takes the pairs an earlier run kept for the item, once per process: `read` is asked only
  // while the item has no pairs and none were taken before, and hands them to its visit one by
  // one. Taken pairs count as stored and unmet.
  void adopt(std::wstring const& item, std::function<void(Visit const&)> const& read);
  // How many pairs the item gained since its pairs were taken or last stored, and how many it
  // has now; none when it gained none. Pairs only dropped need not be stored: a pair kept on disk
  // after its files changed no longer matches them. `replaces`: some gained pair is read anew
  // since it was stored, so that an added record would hold the pair twice.
  struct Gained {
    std::size_t count = 0;
    std::size_t held = 0;
    bool replaces = false;
  };
  std::optional<Gained> unsaved(std::wstring const& item);
  // Hands the item's pairs (every one, or those gained since they were last stored) to `visit`
  // to be stored; they count as stored from then on. Not while a pass of the item runs.
  void store(std::wstring const& item, bool every, Visit const& visit);
  // Every pair of the item.
  std::vector<Stamps> pairs(std::wstring const& item) const;
  // Forgets the item's pairs, as the end of the process does; not while a pass of it runs.
  void forget(std::wstring const& item);
  // Remembers a pair found equal by a reading that began at `start` (from now()), with the
  // stamps of the files as opened, when both may be remembered.
  void remember(std::wstring const& item, ChangeStamp const& source, ChangeStamp const& target,
                Clock::time_point start);
  // Drops the item's pairs that its pass, now complete, neither read nor found equal.
  void sweep(std::wstring const& item);
  Clock::time_point now() const;
  // Unix time in nanoseconds before which both files of a pair read at `start` must have last
  // changed for it to be remembered.
  static std::int64_t settled_before(Clock::time_point start);
  void set_clock(ClockSource clock);

 private:
  struct Key {
    std::uint64_t source_device;
    std::uint64_t source_inode;
    std::uint64_t target_device;
    std::uint64_t target_inode;
    friend bool operator==(Key const&, Key const&) = default;
  };
  struct KeyHash {
    std::size_t operator()(Key const& key) const;
  };
  // What of the stamps the key does not hold: a large tree holds many pairs.
  struct Pair {
    std::uint64_t source_size = 0;
    std::uint64_t target_size = 0;
    std::int64_t source_mtime_ns = 0;
    std::int64_t source_ctime_ns = 0;
    std::int64_t target_mtime_ns = 0;
    std::int64_t target_ctime_ns = 0;
    std::int64_t read_at = 0;
    std::uint32_t pass = 0;  // the last pass that met it
    bool stale = false;      // to be read again in this pass: not equal until remembered anew
    bool stored = false;     // its record is in the item's file
  };
  // The read-ahead's workers look pairs up side by side: each part of a table has a lock.
  static constexpr std::size_t SHARDS = 16;
  struct Shard {
    std::mutex mutex;
    std::unordered_map<Key, Pair, KeyHash> pairs;
  };
  struct Table {
    std::array<Shard, SHARDS> shards;
    std::atomic<std::uint32_t> pass = 0;
    // The Unix seconds against which a pass tells the pairs due to be read again; set when the
    // table is made and at the end of each pass, so that a pass asks the clock once.
    std::atomic<std::int64_t> now = 0;
    // How many pairs due to be read again this pass may still read.
    std::atomic<std::int64_t> read_again_left = 0;
    std::mutex gained_mutex;
    std::size_t gained = 0;  // since the pairs were taken or stored; under gained_mutex
    bool replaces = false;   // under gained_mutex
    bool adopted = false;    // what an earlier run kept was taken; under mutex_
  };

  static Key key_of(ChangeStamp const& source, ChangeStamp const& target);
  static Pair pair_of(ChangeStamp const& source, ChangeStamp const& target, std::int64_t read_at);
  static bool same(Pair const& pair, ChangeStamp const& source, ChangeStamp const& target);
  static Stamps stamps_of(Key const& key, Pair const& pair);
  static Shard& shard_of(Table& table, Key const& key);
  // The item's table; null when there is none. A table lives until forget.
  Table* find_table(std::wstring const& item) const;
  Table& make_table(std::wstring const& item);
  // Seconds after its reading that a pair is due to be read again.
  static std::int64_t lifetime_of(Key const& key);
  static std::int64_t read_again_share(std::size_t held);

  // Guards the map of tables and the clock; the pairs are guarded by their shards.
  mutable std::shared_mutex mutex_;
  std::map<std::wstring, std::unique_ptr<Table>> items_;
  ClockSource clock_;
};

}  // namespace KVO_Core
