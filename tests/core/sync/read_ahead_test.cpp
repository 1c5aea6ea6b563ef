// Pairs read ahead of the tree walk by worker threads: the walk decides, logs and reports exactly
// as when it looks up and reads every pair itself at the moment the workers read them; a file
// rewritten after that is found by the next pass; and a stop ends the workers within their window.
#include "core/sync/flow/ReadAhead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "core/sync/decide/SettledPairs.h"
#include "core/sync/sides/RemotePlace.h"
#include "core/sync/walk/SyncTree.h"
#include "settled_clock.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;
using namespace std::chrono_literals;
using KVO_Core::ReadAhead;
using KVO_Core::SettledPairs;

std::int64_t change_time(fs::path const& file) {
  struct stat st {};
  ::lstat(file.c_str(), &st);
  return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Other bytes of the same size, with the modification time put back: only the change time
// tells. Repeated until the change time has moved, as it is stamped in coarse ticks.
void rewrite_keeping_size_and_time(fs::path const& file) {
  std::int64_t const before = change_time(file);
  fs::file_time_type const mtime = fs::last_write_time(file);
  std::string content = test_support::read_file(file);
  for (char& c : content) c = c == 'x' ? 'y' : 'x';
  do {
    std::this_thread::sleep_for(5ms);
    test_support::write_file(file, content);
    fs::last_write_time(file, mtime);
  } while (change_time(file) == before);
}

class ReadAheadConcurrency : public TreeItem {
 protected:
  SettledClockAhead clock_ahead;

  struct Outcome {
    Tree source;
    Tree target;
    std::vector<std::wstring> errors;
    std::vector<std::string> hints;
    std::vector<std::string> log;
    std::uint64_t count = 0;
  };

  // One pass of the walk over root/src and root/dst, with or without workers reading ahead.
  Outcome pass(fs::path const& root, KVO_Core::SyncFlags const& flags, ReadAhead* ahead,
               std::string const& name) {
    KVO_Core::SyncItem const it(Utilities::util::string_to_wstring(name),
                                KVO_Core::SyncItemType::Tree, w(root / "src"), w(root / "dst"), L"",
                                KVO_Core::Exclusions{}, flags, {});
    std::optional<KVO_Core::SyncState> state;
    if (flags.twoWaySync) state.emplace(w(root / "src"), w(root / "dst"));
    report = KVO_Core::SyncReport{};
    count = 0;
    LogLines lines;
    {
      KVO_Core::SyncReportGuard guard(&report);
      KVO_Core::PassContext context(it, count, false, state ? &*state : nullptr, L"", L"");
      KVO_Core::SyncTree job(context);
      job.use_read_ahead(ahead);
      job();
    }
    Outcome outcome;
    std::string const narrow = root.string();
    std::wstring const wide = w(root);
    for (auto const& line : lines.take())
      outcome.log.push_back(replaced(line.text, narrow, std::string("<root>")));
    for (auto const& error : report.errors)
      outcome.errors.push_back(replaced(error, wide, std::wstring(L"<root>")));
    for (auto const& [hint, seen] : report.hints) outcome.hints.push_back(hint);
    outcome.count = count;
    outcome.source = snapshot(root / "src");
    outcome.target = snapshot(root / "dst");
    return outcome;
  }

  // Equal pairs, pairs of equal size and time whose bytes differ, an unreadable source, a link,
  // a file that has gone on the target side, and a subfolder walked in the middle of its parent.
  static std::size_t fill_pairs(fs::path const& root) {
    std::size_t equal = 0;
    for (std::string const folder : {"src/a", "dst/a", "src/a/sub", "dst/a/sub"})
      fs::create_directories(root / folder);
    for (std::string const folder : {"a", "a/sub"}) {
      for (int i = 0; i < 12; ++i) {
        std::string const name = folder + "/same" + std::to_string(i);
        std::string const content(static_cast<std::size_t>(i * 300), 'x');
        put(root / "src" / name, content, 0);
        put(root / "dst" / name, content, 0);
        ++equal;
      }
      put(root / "src" / folder / "differs", "abcd", 5);
      put(root / "dst" / folder / "differs", "abce", 5);
      put(root / "src" / folder / "only-source", "new", 5);
    }
    put(root / "src/a/changed", std::string(100, 'x'), 7);
    put(root / "dst/a/changed", std::string(100, 'x'), 7);
    put(root / "src/a/locked", "secret", 3);
    put(root / "dst/a/locked", "secret", 3);
    ::chmod((root / "src/a/locked").c_str(), 0);
    if (::geteuid() == 0) ++equal;  // root reads it all the same
    fs::create_symlink("same1", root / "src/a/link");
    put(root / "dst/a/link", "other", 0);
    return equal;
  }
};

TEST_F(ReadAheadConcurrency, DecidesAsTheControllersOwnReading) {
  for (bool const two_way : {false, true}) {
    SCOPED_TRACE(two_way ? "two-way" : "one-way");
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = two_way;
    std::string const name = std::string("ahead-") + (two_way ? "2w" : "1w");

    // The controller's own passes: the file is rewritten between them.
    fs::path const own = dir / (name + "-own");
    fill_pairs(own);
    Outcome const first_expected = pass(own, flags, nullptr, name);
    rewrite_keeping_size_and_time(own / "src/a/changed");
    Outcome const next_expected = pass(own, flags, nullptr, name);

    // With workers: every pair of the folder is read before the controller starts on it, and
    // then the file is rewritten; the controller takes the workers' readings.
    fs::path const ahead_root = dir / (name + "-ahead");
    std::size_t const equal = fill_pairs(ahead_root);
    ReadAhead::Options options;
    options.workers = 3;
    bool rewritten = false;
    options.folder_read = [&](std::wstring const& folder) {
      if (folder != w(ahead_root / "src/a")) return;
      rewrite_keeping_size_and_time(ahead_root / "src/a/changed");
      rewritten = true;
    };
    Outcome first;
    std::uint64_t taken = 0;
    {
      ReadAhead ahead(options);
      first = pass(ahead_root, flags, &ahead, name);
      taken = ahead.readings_taken();
    }
    Outcome const next = pass(ahead_root, flags, nullptr, name);
    EXPECT_TRUE(rewritten);
    // Only the equal pairs came from the workers, the one rewritten after its reading among them.
    EXPECT_EQ(taken, equal + 1);
    std::pair<Outcome const*, Outcome const*> const passes[] = {{&first, &first_expected},
                                                                {&next, &next_expected}};
    for (auto const& [actual, expected] : passes) {
      EXPECT_EQ(actual->target, expected->target);
      EXPECT_EQ(actual->errors, expected->errors);
      EXPECT_EQ(actual->hints, expected->hints);
      EXPECT_EQ(actual->log, expected->log);
      EXPECT_EQ(actual->count, expected->count);
    }
    EXPECT_EQ(next.source, next_expected.source);  // both rewritten by then
    if (!two_way) {
      EXPECT_NE(first.target.at("a/changed"), first.source.at("a/changed"));
      EXPECT_EQ(next.target.at("a/changed"), next.source.at("a/changed"));
    }
  }
}

TEST_F(ReadAheadConcurrency, WhichPassesReadAhead) {
  using KVO_Core::SyncItemType;
  auto const local = [](SyncItemType type) {
    return KVO_Core::SyncItem(L"ahead-when", type, L"/a", L"/b", L"", KVO_Core::Exclusions{}, {},
                              {});
  };
  KVO_Core::SyncItem size_and_time = local(SyncItemType::Tree);
  size_and_time.compare_items.content(false);
  size_and_time.compare_items.size(true);
  size_and_time.compare_items.time(true);
  KVO_Core::SyncItem encrypted = local(SyncItemType::Tree);
  encrypted.flags.encryptTarget = true;
  KVO_Core::SyncItem remote = local(SyncItemType::Tree);
  KVO_Core::PlacePair remote_sides = KVO_Core::sides_of(remote);
  remote_sides.target = std::make_shared<KVO_Core::RemotePlace const>(L"ssh://me@host/b");
  struct Case {
    char const* name;
    KVO_Core::SyncItem item;
    std::optional<KVO_Core::PlacePair> sides;
    bool compares;
    bool expected;
  };
  for (Case const& c : std::vector<Case>{
           {"tree", local(SyncItemType::Tree), {}, true, true},
           {"folder item", local(SyncItemType::Directory), {}, true, false},
           {"file item", local(SyncItemType::File), {}, true, false},
           {"size and time", size_and_time, {}, true, false},
           {"encrypted target", encrypted, {}, true, false},
           {"remote target", remote, remote_sides, true, false},
           {"counting pass", local(SyncItemType::Tree), {}, false, false},
       }) {
    KVO_Core::PlacePair const sides = c.sides ? *c.sides : KVO_Core::sides_of(c.item);
    EXPECT_EQ(KVO_Core::reads_ahead(c.item, sides, c.compares), c.expected) << c.name;
  }
}

// Once pairs of the item are remembered as settled, its workers look them up instead of reading
// them, several at a time: only a pair rewritten since, keeping size and time, is read, and the
// walk finds and copies it.
TEST_F(ReadAheadConcurrency, SettledPairsAreLookedUpAndOnlyChangedOnesRead) {
  std::string const name = "ahead-settled";
  fs::path const root = dir.path();
  constexpr int FILES = 40;
  for (int i = 0; i < FILES; ++i) {
    std::string const file = "a/same" + std::to_string(i);
    put(root / "src" / file, std::string(static_cast<std::size_t>(10 + i), 'x'), 0);
    put(root / "dst" / file, std::string(static_cast<std::size_t>(10 + i), 'x'), 0);
  }
  pass(root, {}, nullptr, name);
  EXPECT_TRUE(SettledPairs::instance().knows(Utilities::util::string_to_wstring(name)));
  rewrite_keeping_size_and_time(root / "src/a/same7");

  ReadAhead::Options options;
  options.workers = 3;
  options.settled_item = Utilities::util::string_to_wstring(name);
  options.folder_read = [](std::wstring const&) {};  // every pair ahead of the controller
  ReadAhead ahead(options);
  Outcome const next = pass(root, {}, &ahead, name);
  EXPECT_EQ(ahead.pairs_read(), 1u);
  EXPECT_EQ(ahead.readings_taken(), static_cast<std::uint64_t>(FILES - 1));
  EXPECT_EQ(next.count, 1u);
  EXPECT_EQ(next.target, next.source);
  EXPECT_TRUE(next.errors.empty());
}

// Workers that look settled pairs up a batch at a time race the walk through nested folders: a
// pair they have not reached, or one the walk passed first, is the walk's own, and every pair
// rewritten since it settled is found.
TEST_F(ReadAheadConcurrency, SettledLookupsRacingTheWalkMissNoChange) {
  std::string const name = "ahead-settled-race";
  fs::path const root = dir.path();
  std::vector<std::string> const folders = {"a", "a/sub", "b"};
  for (std::string const& folder : folders) {
    for (int i = 0; i < 150; ++i) {
      std::string const file = folder + "/f" + std::to_string(i);
      std::string const content(static_cast<std::size_t>(20 + i), 'x');
      put(root / "src" / file, content, 0);
      put(root / "dst" / file, content, 0);
    }
  }
  pass(root, {}, nullptr, name);
  for (std::string const& folder : folders)
    rewrite_keeping_size_and_time(root / "src" / folder / "f77");

  ReadAhead::Options options;
  options.workers = 3;
  options.settled_item = Utilities::util::string_to_wstring(name);
  ReadAhead ahead(options);
  Outcome const next = pass(root, {}, &ahead, name);
  EXPECT_EQ(next.count, folders.size());
  EXPECT_EQ(next.target, next.source);
  EXPECT_TRUE(next.errors.empty());
  EXPECT_LE(ahead.readings_taken(), 3u * 150u - folders.size());
}

TEST_F(ReadAheadConcurrency, StopEndsTheWalkAndItsWorkers) {
  constexpr int FOLDERS = 3;
  constexpr std::uint64_t FILES = 40;
  for (int folder = 0; folder < FOLDERS; ++folder)
    for (std::uint64_t i = 0; i < FILES; ++i) {
      std::string const name = "d" + std::to_string(folder) + "/f" + std::to_string(i);
      put(src / name, "content", 0);
      put(dst / name, "content", 0);
    }
  ReadAhead::Options options;
  options.workers = 2;
  // The stop comes once the first folder is read ahead.
  options.folder_read = [this](std::wstring const& folder) {
    if (folder != w(src)) stop = true;
  };
  KVO_Core::SyncItem const it = item({});
  ReadAhead ahead(options);
  {
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::PassContext context(it, count, false, nullptr, L"", L"");
    KVO_Core::SyncTree job(context);
    job.use_read_ahead(&ahead);
    job();
  }
  EXPECT_EQ(ahead.pairs_read(), FILES);
  EXPECT_EQ(ahead.readings_taken(), 0u);
}

TEST_F(ReadAheadConcurrency, WorkersKeepWithinTheWindowAndEndWithTheFolder) {
  constexpr std::size_t FILES = 30;
  std::vector<ReadAhead::File> files;
  for (std::size_t i = 0; i < FILES; ++i) {
    std::string const name = "f" + std::to_string(i);
    put(src / name, "content", 0);
    put(dst / name, "content", 0);
    files.push_back({i, Utilities::util::string_to_wstring(name)});
  }
  ReadAhead::Options options;
  options.workers = 3;
  options.window = 5;
  ReadAhead ahead(options);
  auto const settle = [&ahead](std::uint64_t expected) {
    for (int i = 0; i < 2000 && ahead.pairs_read() < expected; ++i)
      std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // time enough to overrun, were they to
    return ahead.pairs_read();
  };
  {
    ReadAhead::Folder folder(ahead, w(src), w(dst), files);
    folder.reach(0);
    EXPECT_EQ(settle(5), 5u);
    // The five passed unread are dropped.
    folder.reach(10);
    EXPECT_EQ(settle(10), 10u);
  }
  // Ended with the folder: nothing more is read, and the workers are joined with the object.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ahead.pairs_read(), 10u);
}

// The listing may be out of date by the time a worker opens a pair: only two regular files, never
// followed through a link, are taken as an equal reading.
TEST_F(ReadAheadConcurrency, OnlyRegularFilesAsOpenedAreTaken) {
  put(src / "plain", "content", 0);
  put(dst / "plain", "content", 0);
  put(dst / "now-a-link", "content", 0);
  put(src / "elsewhere", "content", 0);
  fs::create_symlink(src / "elsewhere", src / "now-a-link");
  put(src / "pipe", "", 0);
  put(dst / "pipe", "", 0);
  fs::remove(src / "pipe");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  put(src / "longer", "content!", 0);
  put(dst / "longer", "content", 0);
  struct Case {
    char const* name;
    bool taken;
  };
  std::vector<Case> const cases{
      {"plain", true}, {"now-a-link", false}, {"pipe", false}, {"longer", false}};
  std::vector<ReadAhead::File> files;
  for (std::size_t i = 0; i < cases.size(); ++i)
    files.push_back({i, Utilities::util::string_to_wstring(cases[i].name)});
  ReadAhead::Options options;
  options.workers = 2;
  options.folder_read = [](std::wstring const&) {};  // every pair is read before the walk goes on
  ReadAhead ahead(options);
  ReadAhead::Folder folder(ahead, w(src), w(dst), files);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    folder.reach(i);
    std::optional<ReadAhead::Reading> const reading =
        ahead.take(w(src / cases[i].name), w(dst / cases[i].name));
    EXPECT_EQ(reading.has_value(), cases[i].taken) << cases[i].name;
  }
}

// The controller takes readings while workers still make others, with and without watching for
// them: every reading taken is whole, of the pair it names.
TEST_F(ReadAheadConcurrency, ReadingsTakenWhileWorkersReadAreWhole) {
  constexpr std::size_t FILES = 200;
  std::vector<ReadAhead::File> files;
  for (std::size_t i = 0; i < FILES; ++i) {
    std::string const name = "f" + std::to_string(i);
    std::string const content(i * 7, static_cast<char>('a' + i % 26));
    put(src / name, content, 0);
    put(dst / name, content, 0);
    files.push_back({i, Utilities::util::string_to_wstring(name)});
  }
  for (auto const watch : {0us, 50us}) {
    SCOPED_TRACE(watch.count());
    ReadAhead::Options options;
    options.workers = 3;
    options.window = 8;
    options.watch = watch;
    ReadAhead ahead(options);
    std::size_t taken = 0;
    {
      ReadAhead::Folder folder(ahead, w(src), w(dst), files);
      for (std::size_t i = 0; i < FILES; ++i) {
        folder.reach(i);
        std::string const name = "f" + std::to_string(i);
        std::optional<ReadAhead::Reading> const reading = ahead.take(w(src / name), w(dst / name));
        if (!reading) continue;
        ++taken;
        struct stat source {
        }, target{};
        ASSERT_EQ(::stat((src / name).c_str(), &source), 0);
        ASSERT_EQ(::stat((dst / name).c_str(), &target), 0);
        EXPECT_EQ(reading->source.inode, source.st_ino) << name;
        EXPECT_EQ(reading->target.inode, target.st_ino) << name;
        EXPECT_EQ(reading->source.size, i * 7) << name;
        EXPECT_EQ(reading->target.size, i * 7) << name;
      }
    }
    EXPECT_EQ(ahead.readings_taken(), taken);
    EXPECT_LE(taken, ahead.pairs_read());
  }
}

}  // namespace
