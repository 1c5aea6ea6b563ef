// A first two-way pass over many new files of one size and time: looking for the old name of each
// new file walks a bounded number of remembered entries, none of those the pass added itself, and
// waits for none of their copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "core/sync/decide/Renames.h"
#include "dirs_fixture.h"

namespace {

using namespace dirs_test;
using KVO_Core::FileDifference;
using KVO_Core::FileState;
using KVO_Core::SyncState;

class FirstPassSizes : public DirItem {};

#ifdef PELLI_TEST_ENDPOINTS

std::wstring key_of(int i) { return L"d" + std::to_wstring(i / 100) + L"/f" + std::to_wstring(i); }

// Each new file is looked up (from either side) among the entries of the files before it, then
// recorded as its copy records it: all of one size, and either of one time or ten seconds apart.
// Walking every entry of the size per lookup, as a copied list of them did, is quadratic.
TEST_F(FirstPassSizes, ARenameLookupWalksABoundedPartOfTheStateHoweverManyShareASize) {
  constexpr int kFiles = 10000;
  constexpr std::uint64_t kSize = 10000;
  for (bool const one_time : {true, false}) {
    SyncState state(L"/s", L"/t");
    std::uint64_t most = 0;
    for (int i = 0; i < kFiles; ++i) {
      auto const time = at(one_time ? 0 : 10.0 * i);
      std::wstring const key = key_of(i);
      for (bool const to_target : {true, false}) {
        FileDifference d(L"s", L"t", KVO_Core::CompareItems{}, KVO_Core::SSHPATH::None, true,
                         nullptr, false);
        (to_target ? d.source_size : d.dest_size) = kSize;
        (to_target ? d.source_mtime : d.dest_mtime) = time;
        std::uint64_t const before = KVO_Core::rename_candidates_looked_at();
        std::optional<std::wstring> const old = KVO_Core::only_old_name(state, d, key, to_target);
        std::uint64_t const walked = KVO_Core::rename_candidates_looked_at() - before;
        most = std::max(most, walked);
        // Stops at the first lookup that walks too far: a quadratic walk would go on for minutes.
        ASSERT_LE(walked, 3u) << "file " << i << " of one time " << one_time;
        // Only the second file has a single fit (the first file): the pair decides it is no rename.
        ASSERT_EQ(old, one_time && i == 1 ? std::optional<std::wstring>(key_of(0)) : std::nullopt)
            << "file " << i;
      }
      state.record(key, FileState{kSize, time, time, std::nullopt});
    }
    EXPECT_EQ(state.by_source_time.size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(most, one_time ? 2u : 0u);
  }
}

// The real pass over such files copies all of them both ways and renames nothing; the entries it
// records itself are no old names, so no lookup of the pass walks any of them.
TEST_F(FirstPassSizes, ARealFirstTwoWayPassCopiesThemAllAndRenamesNothing) {
  constexpr int kFiles = 1000;
  std::string const content(100, 'x');
  for (int i = 0; i < kFiles; ++i) {
    fs::path const name = fs::path("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
    put((i % 2 ? src : dst) / name, content, 0);
  }
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  LogLines log;
  std::uint64_t const before = KVO_Core::rename_candidates_looked_at();
  run(make_item(KVO_Core::SyncItemType::Tree, src, dst, flags));
  std::uint64_t const walked = KVO_Core::rename_candidates_looked_at() - before;
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(state_keys().size(), static_cast<std::size_t>(kFiles));
  for (int d = 0; d < kFiles / 100; ++d) {
    std::string const folder = "d" + std::to_string(d);
    EXPECT_EQ(files_in(src / folder).size(), 100u) << folder;
    EXPECT_EQ(files_in(src / folder), files_in(dst / folder)) << folder;
  }
  EXPECT_EQ(log.count(Utilities::LogLevel::Info, "renamed_in"), 0u);
  EXPECT_EQ(walked, 0u);
}

// A file renamed in the target, met after a new source file of its size and time that the pass
// copies first: the copy's entry leaves the old name the only fit, and the rename is made.
TEST_F(FirstPassSizes, AFileThePassAddedHidesNoRename) {
  std::string const old_content = "the renamed file";
  put(src / "x-old.txt", old_content, 0);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  KVO_Core::SyncItem const item = make_item(KVO_Core::SyncItemType::Tree, src, dst, flags);
  run(item);
  ASSERT_EQ(files_in(dst), (Files{{"x-old.txt", old_content}}));
  fs::rename(dst / "x-old.txt", dst / "b-new.txt");
  put(src / "a-added.txt", std::string(old_content.size(), 'a'), 0);
  LogLines log;
  run(item);
  Files const both{{"a-added.txt", std::string(old_content.size(), 'a')},
                   {"b-new.txt", old_content}};
  EXPECT_EQ(files_in(src), both);
  EXPECT_EQ(files_in(dst), both);
  EXPECT_EQ(log.count(Utilities::LogLevel::Info, "renamed_in_source"), 1u);
  EXPECT_EQ(log.count(Utilities::LogLevel::Info, "copied_target_to_source"), 0u);
  EXPECT_TRUE(report.errors.empty());
}

class FirstPassSizesConcurrency : public DirItem {};

// New files of one size and time in ten folders, on a first pass and on one that remembers a
// file: a rename guess waits for no copy of them, so the first copy is still under way when the
// walk reaches the last folder.
TEST_F(FirstPassSizesConcurrency, CopiesOfOneSizeStayUnderWayWhileTheWalkGoesOn) {
  for (bool const remembers : {false, true}) {
    SCOPED_TRACE(remembers ? "remembers a file" : "first pass");
    fs::remove_all(dir / "state");
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(dst);
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    KVO_Core::SyncItem const item = make_item(KVO_Core::SyncItemType::Tree, src, dst, flags);
    if (remembers) {
      put(src / "kept.txt", "of another size", 0);
      run(item);
    }
    for (int i = 0; i < 10; ++i)
      put(src / ("d" + std::to_string(i)) / "f.txt", std::string(100, 'x'), 0);
    std::thread::id const walk = std::this_thread::get_id();
    std::atomic<bool> held{false};
    std::atomic<bool> walk_went_on{false};
    engine_test::RecordingSink sink;
    sink.on_bytes = [&](std::uint64_t) {
      if (std::this_thread::get_id() == walk || held.exchange(true)) return;
      // A walk that waited for this copy before its next file of the size would never get there.
      auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!fs::exists(dst / "d9") && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      walk_went_on = fs::exists(dst / "d9");
    };
    run(item);
    sink.on_bytes = nullptr;
    EXPECT_TRUE(held.load());
    EXPECT_TRUE(walk_went_on.load());
    EXPECT_TRUE(report.errors.empty());
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(files_in(dst / ("d" + std::to_string(i))),
                files_in(src / ("d" + std::to_string(i))))
          << i;
    EXPECT_EQ(state_keys().size(), remembers ? 11u : 10u);
  }
}

#else

TEST_F(FirstPassSizes, ARenameLookupWalksABoundedPartOfTheStateHoweverManyShareASize) {
  FAIL() << "the lookups are counted only with -DPELLI_TEST_ENDPOINTS=ON";
}

#endif

}  // namespace
