// File pairs whose contents were found equal by reading, kept per item so that a later
// pass need not read them again while neither file has changed. Only sound where the change
// time follows every change: a pair is remembered only on such file systems, and only when both
// files had last changed well before the reading began (never right after the engine's own
// copy, which moves the change time). An item's pairs are kept on disk between its passes
// (SettledPairsFile), a folder's together, so that a pass holds only those of the folders its walk
// is in, and the first pass after a start need not read every pair again. Thread-safe.
#pragma once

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
#include <unordered_set>
#include <vector>

#include "core/sync/state/SettledPairsFile.h"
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

  // A folder's pairs are kept together: a walk holds those of the folders it is in.
  using Folder = std::uint64_t;
  // The folder of a file at this path, and the folder at this path.
  static Folder folder_of_file(std::wstring const& path);
  static Folder folder_at(std::wstring const& path);

  // From now until end() or forget(), the item's pairs are those kept in `kept`, read a folder at
  // a time as its pass comes to it and written to it as its walk leaves the folder; none are
  // held between passes. Pairs the item held in memory are dropped.
  void begin(std::wstring const& item, SettledPairsFile& kept);
  // The walk of the item comes to the folder, or leaves it: no pair of it is asked for again in
  // this pass. Without a kept file, leaving keeps the folder's pairs in memory.
  void enter(std::wstring const& item, Folder folder);
  void leave(std::wstring const& item, Folder folder);
  // The end of a complete pass over a kept file: leaves the folders still entered and forgets the
  // item. Whether the new file holds what the old one did (none need replace it); none when a
  // write failed.
  std::optional<bool> end(std::wstring const& item);

  // The item read this pair as equal, not so long before its last pass ended (or its pairs were
  // taken) that the pair is due to be read again within this pass's share, and neither file has
  // changed since.
  bool known_equal(std::wstring const& item, Folder folder, ChangeStamp const& source,
                   ChangeStamp const& target);
  // Some pair of the item is remembered: a pass of it has compared before.
  bool knows(std::wstring const& item) const;
  // Every pair of the item the process holds.
  std::vector<Stamps> pairs(std::wstring const& item) const;
  // Forgets the item's pairs, as the end of the process does; not while a pass of it runs.
  void forget(std::wstring const& item);
  // Remembers a pair found equal by a reading that began at `start` (from now()), with the
  // stamps of the files as opened, when both may be remembered.
  void remember(std::wstring const& item, Folder folder, ChangeStamp const& source,
                ChangeStamp const& target, Clock::time_point start);
  // Drops the item's pairs that its pass, now complete, neither read nor found equal; for an item
  // without a kept file.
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
  // What of the stamps the key does not hold.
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
    bool stored = false;     // read from the kept file as it is
  };
  // The pairs of one folder. The read-ahead's workers look pairs of one folder up side by side.
  struct Pairs {
    std::mutex mutex;
    std::unordered_map<Key, Pair, KeyHash> pairs;
  };
  struct Table {
    // Guards the folders; a folder's pairs are guarded by its own mutex.
    std::shared_mutex mutex;
    std::unordered_map<Folder, std::unique_ptr<Pairs>> folders;
    // Folders of a kept file's pass that its walk left: asked for again, they start empty.
    std::unordered_set<Folder> left;
    SettledPairsFile* kept = nullptr;
    std::size_t held = 0;                 // pairs the kept file held when the pass began
    bool failed = false;                  // a write to the kept file failed; under mutex
    std::atomic<std::size_t> gained = 0;  // pairs not as the kept file holds them
    std::atomic<std::uint32_t> pass = 0;
    // The Unix seconds against which a pass tells the pairs due to be read again; set when the
    // table is made and at the end of each pass, so that a pass asks the clock once.
    std::atomic<std::int64_t> now = 0;
    // How many pairs due to be read again this pass may still read.
    std::atomic<std::int64_t> read_again_left = 0;
  };

  static Key key_of(ChangeStamp const& source, ChangeStamp const& target);
  static Pair pair_of(ChangeStamp const& source, ChangeStamp const& target, std::int64_t read_at);
  static bool same(Pair const& pair, ChangeStamp const& source, ChangeStamp const& target);
  static Stamps stamps_of(Key const& key, Pair const& pair);
  // The item's table; null when there is none. A table lives until forget.
  std::shared_ptr<Table> find_table(std::wstring const& item) const;
  std::shared_ptr<Table> make_table(std::wstring const& item);
  // The folder's pairs, read from the kept file the first time the pass asks for them.
  static Pairs& pairs_of(Table& table, Folder folder);
  // Writes the folder's pairs met in this pass to the kept file and drops them; under the
  // table's mutex.
  static void store(Table& table, Folder folder, Pairs& pairs);
  // Seconds after its reading that a pair is due to be read again.
  static std::int64_t lifetime_of(Key const& key);
  static std::int64_t read_again_share(std::size_t held);

  // Guards the map of tables and the clock.
  mutable std::shared_mutex mutex_;
  std::map<std::wstring, std::shared_ptr<Table>> items_;
  ClockSource clock_;
};

// The walk of an item in one source folder, from when it comes to the folder until it leaves it.
class SettledFolder {
 public:
  SettledFolder(std::wstring const& item, std::wstring const& source_dir)
      : item_(item), folder_(SettledPairs::folder_at(source_dir)) {
    SettledPairs::instance().enter(item_, folder_);
  }
  ~SettledFolder() { SettledPairs::instance().leave(item_, folder_); }
  SettledFolder(SettledFolder const&) = delete;
  SettledFolder& operator=(SettledFolder const&) = delete;

 private:
  std::wstring const& item_;
  SettledPairs::Folder folder_;
};

}  // namespace KVO_Core
