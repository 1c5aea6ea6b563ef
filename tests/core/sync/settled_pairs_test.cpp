// Pairs found equal by reading are not read again while both files are unchanged, also after a
// restart; a rewrite that keeps size and time is still found, also where the change time cannot
// be trusted.
#include "core/sync/decide/SettledPairs.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "core/config/StateLocation.h"
#include "core/sync/ItemRun.h"
#include "core/sync/state/SettledPairsFile.h"
#include "core/sync/state/SyncStateFile.h"

#include "settled_clock.h"
#include "support/scoped_mount.h"
#include "support/thread_io.h"
#include "transfer_fixture.h"
#include "utilities/FilesystemUtil.h"

namespace {

using namespace transfer_test;
using namespace std::chrono_literals;
using KVO_Core::SettledPairs;
using KVO_Core::SyncItemType;
using Utilities::FilesystemUtil::ChangeStamp;

constexpr SettledPairs::Folder FOLDER = 1;

class SettledPairsTest : public TransferPass {
 protected:
  SettledClockAhead clock_ahead;

  static ChangeStamp stamp(fs::path const& file) {
    ChangeStamp result;
    std::uint64_t size = 0;
    fs::file_time_type mtime;
    Utilities::FilesystemUtil::fileinfo(w(file), size, mtime, &result);
    return result;
  }

  bool remembered(fs::path const& root) {
    return SettledPairs::instance().known_equal(
        L"item", SettledPairs::folder_of_file(w(root / "src/a.txt")), stamp(root / "src/a.txt"),
        stamp(root / "dst/a.txt"));
  }

  // The item's kept file holds the pair of `name` as its files stand now.
  static bool kept(fs::path const& file, fs::path const& root, std::string const& name) {
    ChangeStamp const source = stamp(root / "src" / name);
    ChangeStamp const target = stamp(root / "dst" / name);
    KVO_Core::SettledDevices const devices =
        KVO_Core::settled_devices(w(root / "src"), w(root / "dst"));
    for (KVO_Core::SettledRecord const& record : KVO_Core::read_settled_pairs(file, devices))
      if (record.folder == SettledPairs::folder_of_file(w(root / "src" / name)) &&
          record.pair.source == source && record.pair.target == target)
        return true;
    return false;
  }

  static void keep_size_and_time(fs::path const& file, double seconds) {
    std::string const touch =
        "touch -d @" + std::to_string(T0 + static_cast<long>(seconds)) + " '" + file.string() + "'";
    ASSERT_EQ(std::system(touch.c_str()), 0);
  }

  // A pass of the tree item as the service runs it, its state beside it.
  void run(KVO_Core::SyncItem const& item, fs::path const& state_file) {
    KVO_Core::ItemRunOptions options;
    options.type = KVO_Core::SyncType::Once;
    options.state_file = state_file;
    count = 0;
    KVO_Core::SyncReportGuard guard(&report);
    EXPECT_TRUE(KVO_Core::run_item(item, count, options).ran);
  }

  // An equal pair, compared; then the source rewritten with other bytes of the same size and its
  // time put back: the next pass must find and copy the change.
  void rewrite_keeping_size_and_time_is_found(fs::path const& root, bool remember) {
    put(root / "src/a.txt", "first", 10);
    put(root / "dst/a.txt", "first", 10);
    auto const item = make_item(SyncItemType::File, root / "src/a.txt", root / "dst/a.txt", {});
    pass(item);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(remembered(root), remember);

    test_support::write_file(root / "src/a.txt", "other");
    keep_size_and_time(root / "src/a.txt", 10);
    ASSERT_EQ(fs::last_write_time(root / "src/a.txt"), at(10));
    pass(item);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(test_support::read_file(root / "dst/a.txt"), "other");
    EXPECT_TRUE(report.errors.empty());
  }
};

TEST_F(SettledPairsTest, ARewriteKeepingSizeAndTimeIsFoundWhereTheChangeTimeIsKept) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  rewrite_keeping_size_and_time_is_found(dir / "vol", true);
}

// tmpfs stamps a write through a shared mapping only when the page is first written: later writes
// through the mapping, while it stays open, change the bytes and no stamp. Its pairs are never
// taken as settled, so such a write is found by the next pass, also after a restart.
TEST_F(SettledPairsTest, AWriteThroughASharedMappingOnTmpfsIsFound) {
  test_support::ScopedTmpfs mount(dir / "vol", "size=1m");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  put(root / "src/a.txt", "first", 10);
  put(root / "dst/a.txt", "first", 10);
  int const fd = ::open((root / "src/a.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* const map =
      static_cast<char*>(::mmap(nullptr, 5, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  map[0] = 'f';  // the page is written once: from now on it takes writes without a stamp
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  run(item, state_file);
  EXPECT_EQ(count, 0u);

  ChangeStamp const before = stamp(root / "src/a.txt");
  std::memcpy(map, "FIRST", 5);
  EXPECT_TRUE(stamp(root / "src/a.txt") == before) << "the write left a stamp: nothing to show";
  SettledPairs::instance().forget(L"item");
  run(item, state_file);
  ::munmap(map, 5);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(test_support::read_file(root / "dst/a.txt"), "FIRST");
  EXPECT_TRUE(report.errors.empty());
}

// A change that no stamp showed cannot stay hidden: a pair is read again a day after its reading.
TEST(SettledPairsClock, APairIsReadAgainADayAfterItsReading) {
  auto const start = SettledPairs::Clock::now();
  auto now = start;
  SettledPairs pairs([&now] { return now; });
  std::int64_t const long_ago =
      std::chrono::duration_cast<std::chrono::nanoseconds>((start - 1h).time_since_epoch()).count();
  ChangeStamp const source{1, 10, 5, long_ago, long_ago, true};
  ChangeStamp const target{2, 20, 5, long_ago, long_ago, true};
  pairs.remember(L"item", FOLDER, source, target, start);
  ASSERT_EQ(pairs.pairs(L"item").size(), 1u);
  EXPECT_EQ(pairs.pairs(L"item")[0].read_at,
            std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count());
  struct Case {
    std::chrono::hours after;
    bool known;
  };
  for (Case const c : {Case{1h, true}, Case{11h, true}, Case{25h, false}}) {
    now = start + c.after;
    pairs.sweep(L"item");  // a pass that met nothing else ends; the next one asks
    EXPECT_EQ(pairs.known_equal(L"item", FOLDER, source, target), c.known)
        << c.after.count() << " h";
  }
  // Not read equal again in that pass: gone at its end.
  pairs.sweep(L"item");
  EXPECT_TRUE(pairs.pairs(L"item").empty());
}

// Pairs read in one pass come due over many hours, a pass reads at most a tenth of the pairs again
// however long the service was away, and each pair is read again within a day while passes run.
TEST(SettledPairsClock, PairsComeDueSpreadOverTheDayATenthAtMostPerPass) {
  constexpr std::uint64_t PAIRS = 2400;
  auto const start = std::chrono::floor<std::chrono::seconds>(SettledPairs::Clock::now());
  std::int64_t const long_ago =
      std::chrono::duration_cast<std::chrono::nanoseconds>((start - 1h).time_since_epoch()).count();
  auto const source = [&](std::uint64_t i) {
    return ChangeStamp{1, 1000 + i, 5, long_ago, long_ago, true};
  };
  auto const target = [&](std::uint64_t i) {
    return ChangeStamp{2, 90000 + i, 5, long_ago, long_ago, true};
  };
  struct Case {
    char const* name;
    std::vector<std::chrono::hours> passes;  // after the first reading
  };
  std::vector<std::chrono::hours> hourly, a_day_away;
  for (int h = 1; h <= 48; ++h) hourly.emplace_back(h);
  for (int i = 0; i < 12; ++i) a_day_away.emplace_back(25);
  for (Case const& c : {Case{"hourly passes", hourly}, Case{"a day away", a_day_away}}) {
    auto now = start;
    SettledPairs pairs([&now] { return now; });
    std::vector<SettledPairs::Clock::time_point> read(PAIRS, start);
    for (std::uint64_t i = 0; i < PAIRS; ++i)
      pairs.remember(L"item", FOLDER, source(i), target(i), start);
    pairs.sweep(L"item");
    std::chrono::hours longest{0};
    for (std::chrono::hours const at : c.passes) {
      now = start + at;
      std::uint64_t read_again = 0;
      for (std::uint64_t i = 0; i < PAIRS; ++i) {
        if (pairs.known_equal(L"item", FOLDER, source(i), target(i))) continue;
        ++read_again;
        longest = std::max(longest, std::chrono::floor<std::chrono::hours>(now - read[i]));
        read[i] = now;
        pairs.remember(L"item", FOLDER, source(i), target(i), now);
      }
      pairs.sweep(L"item");
      EXPECT_LE(read_again, PAIRS / 10) << c.name << " at " << at.count() << " h";
    }
    // Each pair was read again, by the end of the first day or within the first passes; while
    // passes run hourly, within a day of its reading and the hour a pass takes its clock from the
    // end of the one before.
    for (std::uint64_t i = 0; i < PAIRS; ++i) ASSERT_NE(read[i], start) << c.name << " " << i;
    if (c.passes == hourly) {
      EXPECT_LE(longest, 25h) << c.name;
    }
  }
}

TEST_F(SettledPairsTest, ARewriteKeepingSizeAndTimeIsFoundOnAFatImage) {
  test_support::ScopedFuseFat mount(dir / "fat");
  ASSERT_TRUE(mount.error().empty()) << mount.error();
  rewrite_keeping_size_and_time_is_found(dir / "fat", false);
}

TEST_F(SettledPairsTest, PairsJustWrittenOrCopiedAreReadAgain) {
  SettledPairs::instance().set_clock(SettledPairs::Clock::now);
  put(dir / "src/a.txt", "first", 10);
  put(dir / "dst/a.txt", "first", 10);
  auto const item = make_item(SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", {});
  pass(item);
  EXPECT_FALSE(remembered(dir.path()));

  put(dir / "src/a.txt", "second", 20);
  pass(item);
  EXPECT_EQ(count, 1u);
  pass(item);
  EXPECT_FALSE(remembered(dir.path()));
}

// What a pass learnt is kept beside the item's state: after a restart the pairs are known
// without a reading, and a file rewritten while the service was not running, keeping its size
// and time, is still found.
TEST_F(SettledPairsTest, KnownPairsOutliveARestartAndHideNoChange) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  for (std::string const name : {"a.txt", "b.txt", "c.txt"}) {
    put(root / "src" / name, "same " + name, 10);
    put(root / "dst" / name, "same " + name, 10);
  }
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  fs::path const kept_file = KVO_Core::settled_pairs_file_path(state_file);
  run(item, state_file);
  EXPECT_EQ(count, 0u);
  ASSERT_TRUE(fs::exists(kept_file));
  // A one-way item keeps no pairs, only how its copies left the target.
  std::optional<KVO_Core::SyncState> const state =
      KVO_Core::read_sync_state(state_file, w(root / "src"), w(root / "dst"));
  EXPECT_TRUE(!state || state->entries.empty());

  // A restart, with files just written counting as unsettled again: only the kept pairs can make
  // them known, and a pass that meets them keeps them.
  SettledPairs::instance().forget(L"item");
  SettledPairs::instance().set_clock(SettledPairs::Clock::now);
  run(item, state_file);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(kept(kept_file, root, "a.txt"));
  EXPECT_TRUE(kept(kept_file, root, "b.txt"));

  SettledPairs::instance().forget(L"item");
  test_support::write_file(root / "src/a.txt", "SAME a.txt");
  keep_size_and_time(root / "src/a.txt", 10);
  run(item, state_file);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(test_support::read_file(root / "dst/a.txt"), "SAME a.txt");
  EXPECT_TRUE(report.errors.empty());
}

// A day after the pairs were read, a pass reads a tenth of them at most, and the kept file holds
// each pair once, also after pairs were read again.
TEST_F(SettledPairsTest, ADayLaterAPassReadsATenthAndTheFileHoldsEachPairOnce) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  constexpr std::size_t FILES = 200;
  for (std::size_t i = 0; i < FILES; ++i) {
    fs::path const name = fs::path("d" + std::to_string(i / 50)) / ("f" + std::to_string(i));
    put(root / "src" / name, "same " + std::to_string(i), 10);
    put(root / "dst" / name, "same " + std::to_string(i), 10);
  }
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  fs::path const kept_file = KVO_Core::settled_pairs_file_path(state_file);
  KVO_Core::SettledDevices const devices =
      KVO_Core::settled_devices(w(root / "src"), w(root / "dst"));
  run(item, state_file);
  ASSERT_EQ(KVO_Core::read_settled_pairs(kept_file, devices).size(), FILES);
  std::int64_t first_reading = 0;
  for (KVO_Core::SettledRecord const& record : KVO_Core::read_settled_pairs(kept_file, devices))
    first_reading = std::max(first_reading, record.pair.read_at);

  SettledPairs::instance().set_clock([] { return SettledPairs::Clock::now() + 25h + 2min; });
  std::size_t read_before = 0;
  for (int pass = 1; pass <= 3; ++pass) {
    run(item, state_file);
    EXPECT_EQ(count, 0u);
    std::size_t read_again = 0;
    for (KVO_Core::SettledRecord const& record : KVO_Core::read_settled_pairs(kept_file, devices))
      read_again += record.pair.read_at > first_reading + 3600;
    EXPECT_LE(read_again - read_before, FILES / 10) << "pass " << pass;
    read_before = read_again;
    EXPECT_EQ(KVO_Core::read_settled_pairs(kept_file, devices).size(), FILES) << "pass " << pass;
  }
  EXPECT_GT(read_before, 0u);
  EXPECT_TRUE(report.errors.empty());
}

// Pairs read while the clock ran a day ahead are not put off until that day: back on the right
// clock, their read time is taken as now.
TEST_F(SettledPairsTest, AReadTimeInTheFutureIsTakenAsNow) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  for (int i = 0; i < 20; ++i) {
    put(root / "src" / ("f" + std::to_string(i)), "same " + std::to_string(i), 10);
    put(root / "dst" / ("f" + std::to_string(i)), "same " + std::to_string(i), 10);
  }
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  fs::path const kept_file = KVO_Core::settled_pairs_file_path(state_file);
  KVO_Core::SettledDevices const devices =
      KVO_Core::settled_devices(w(root / "src"), w(root / "dst"));
  SettledPairs::instance().set_clock([] { return SettledPairs::Clock::now() + 25h; });
  run(item, state_file);
  SettledPairs::instance().forget(L"item");
  SettledPairs::instance().set_clock(SettledPairs::Clock::now);
  run(item, state_file);
  EXPECT_EQ(count, 0u);
  auto const now = std::chrono::duration_cast<std::chrono::seconds>(
                       SettledPairs::Clock::now().time_since_epoch())
                       .count();
  auto const records = KVO_Core::read_settled_pairs(kept_file, devices);
  ASSERT_EQ(records.size(), 20u);
  for (KVO_Core::SettledRecord const& record : records) EXPECT_LE(record.pair.read_at, now);
}

// Between passes the process holds no pair: each folder's are read from the kept file as the walk
// comes to it, and those of a folder gone since are not kept again.
TEST_F(SettledPairsTest, APassHoldsNoPairAfterItAndAFolderGoneTakesItsPairsAlong) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  for (std::string const folder : {"d0", "d1", "d0/inner"})
    for (std::string const name : {"a.txt", "b.txt"}) {
      put(root / "src" / folder / name, "same " + folder + name, 10);
      put(root / "dst" / folder / name, "same " + folder + name, 10);
    }
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  fs::path const kept_file = KVO_Core::settled_pairs_file_path(state_file);
  run(item, state_file);
  EXPECT_FALSE(SettledPairs::instance().knows(L"item"));
  EXPECT_TRUE(SettledPairs::instance().pairs(L"item").empty());
  EXPECT_TRUE(kept(kept_file, root, "d1/a.txt"));

  fs::remove_all(root / "src/d1");
  fs::remove_all(root / "dst/d1");
  SettledPairs::instance().set_clock(SettledPairs::Clock::now);
  run(item, state_file);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(SettledPairs::instance().pairs(L"item").empty());
  KVO_Core::SettledDevices const devices =
      KVO_Core::settled_devices(w(root / "src"), w(root / "dst"));
  EXPECT_EQ(KVO_Core::read_settled_pairs(kept_file, devices).size(), 4u);
  for (std::string const name : {"d0/a.txt", "d0/b.txt", "d0/inner/a.txt", "d0/inner/b.txt"})
    EXPECT_TRUE(kept(kept_file, root, name)) << name;
  EXPECT_TRUE(report.errors.empty());
}

// A pass that meets every pair as the kept file holds it leaves the file as it was; after a change
// in one folder the file is written anew, each pair once, the other folders' blocks as they were.
TEST_F(SettledPairsTest, APassThatChangedNoPairLeavesTheKeptFileAsItWas) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  std::vector<std::string> names;
  for (std::string const folder : {"d0", "d1", "d2"})
    for (int file = 0; file < 40; ++file) {
      names.push_back(folder + "/f" + std::to_string(file) + ".txt");
      put(root / "src" / names.back(), "same " + names.back(), 10);
      put(root / "dst" / names.back(), "same " + names.back(), 10);
    }
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  fs::path const kept_file = KVO_Core::settled_pairs_file_path(state_file);
  KVO_Core::SettledDevices const devices =
      KVO_Core::settled_devices(w(root / "src"), w(root / "dst"));
  run(item, state_file);
  ASSERT_EQ(KVO_Core::read_settled_pairs(kept_file, devices).size(), names.size());
  std::string const old = test_support::read_file(kept_file);
  struct stat before {};
  ASSERT_EQ(::stat(kept_file.c_str(), &before), 0);
  for (int pass = 1; pass <= 2; ++pass) {
    std::uint64_t const written_before = test_support::bytes_written_by_this_process();
    run(item, state_file);
    EXPECT_EQ(count, 0u);
    // Nor a copy of it made to be thrown away: less than a folder's block is written.
    EXPECT_LT(test_support::bytes_written_by_this_process() - written_before, old.size() / 3)
        << "pass " << pass;
    struct stat after {};
    ASSERT_EQ(::stat(kept_file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "pass " << pass;
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "pass " << pass;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << "pass " << pass;
    EXPECT_EQ(test_support::read_file(kept_file), old) << "pass " << pass;
  }

  put(root / "src/d1/f0.txt", "changed d1/f0.txt", 20);
  run(item, state_file);
  EXPECT_EQ(count, 1u);
  std::vector<KVO_Core::SettledRecord> const records =
      KVO_Core::read_settled_pairs(kept_file, devices);
  std::set<std::uint64_t> sources;
  for (KVO_Core::SettledRecord const& record : records)
    EXPECT_TRUE(sources.insert(record.pair.source.inode).second) << "a pair held twice";
  for (std::string const& name : names)
    if (name != "d1/f0.txt") {
      EXPECT_TRUE(kept(kept_file, root, name)) << name;
    }
  // The blocks of the folders that did not change, taken over byte for byte.
  std::string const now = test_support::read_file(kept_file);
  SettledPairs::Folder const changed = SettledPairs::folder_of_file(w(root / "src/d1/f0.txt"));
  constexpr std::size_t HEAD = 45, BLOCK = 16 + 40 * 64 + 8;
  ASSERT_EQ(old.size(), HEAD + 3 * BLOCK);
  for (std::size_t at = HEAD; at < old.size(); at += BLOCK) {
    std::uint64_t folder = 0;
    std::memcpy(&folder, old.data() + at, 8);
    if (folder != changed) {
      EXPECT_NE(now.find(old.substr(at, BLOCK)), std::string::npos) << "block at " << at;
    }
  }
  EXPECT_TRUE(report.errors.empty());
}

// A kept file that is damaged, or whose pairs lie on other file systems than the item's roots,
// makes nothing known: the pairs are read again.
TEST_F(SettledPairsTest, AKeptFileThatCannotBeTrustedMakesNothingKnown) {
  test_support::ScopedExt4 mount(dir / "vol");
  ASSERT_TRUE(mount.ok()) << mount.error();
  fs::path const root = dir / "vol";
  SettledPairs::instance().forget(L"item");
  put(root / "src/a.txt", "first", 10);
  put(root / "dst/a.txt", "first", 10);
  auto const item = make_item(SyncItemType::Tree, root / "src", root / "dst", {});
  fs::path const state_file = dir / "state/item.tsv";
  fs::path const kept_file = KVO_Core::settled_pairs_file_path(state_file);
  run(item, state_file);
  ASSERT_TRUE(fs::exists(kept_file));
  std::string const whole = test_support::read_file(kept_file);

  // With files just written counting as unsettled, only a kept pair the pass trusted is kept.
  auto const known_after_restart = [&] {
    SettledPairs::instance().forget(L"item");
    SettledPairs::instance().set_clock(SettledPairs::Clock::now);
    run(item, state_file);
    bool const known = kept(kept_file, root, "a.txt");
    SettledPairs::instance().set_clock(
        [] { return SettledPairs::Clock::now() + SettledPairs::SETTLE_TIME + 60s; });
    return known;
  };
  std::string damaged = whole;
  damaged[damaged.size() / 2] ^= 1;
  // The same pair as if its files lay on other file systems, in a file that is whole.
  KVO_Core::SettledDevices const devices =
      KVO_Core::settled_devices(w(root / "src"), w(root / "dst"));
  std::vector<KVO_Core::SettledRecord> const pairs =
      KVO_Core::read_settled_pairs(kept_file, devices);
  ASSERT_EQ(pairs.size(), 1u);
  KVO_Core::write_settled_pairs(kept_file, {*devices.source ^ 1, devices.target}, pairs);
  std::string const other_device = test_support::read_file(kept_file);
  struct Case {
    char const* name;
    std::string content;
    bool known;
  };
  for (Case const& c : std::vector<Case>{{"as written", whole, true},
                                         {"a byte changed", damaged, false},
                                         {"cut short", whole.substr(0, whole.size() - 1), false},
                                         {"another device", other_device, false},
                                         {"not ours", "pellimoravin-sync-state 2\n", false}}) {
    test_support::write_file(kept_file, c.content);
    EXPECT_EQ(known_after_restart(), c.known) << c.name;
  }
  EXPECT_TRUE(report.errors.empty());
}

}  // namespace
