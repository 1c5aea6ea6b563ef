// A state must not remember new files whose data may not be on disk yet: the folders where a
// pass placed new files without a data sync of their own are synced before the state is written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <map>

#include <set>
#include <string>

#include "core/sync/ItemRun.h"
#include "core/sync/state/SyncStateFile.h"
#include "core/sync/state/VolumeSync.h"
#include "dirs_fixture.h"
#include "support/scoped_mount.h"

using namespace dirs_test;

namespace {

class VolumeSync : public DirItem {
 protected:
  // `remembered`: the pairs the state holds before the pass.
  std::set<std::wstring> placed_unsynced(std::vector<std::wstring> const& names,
                                         KVO_Core::SyncState::Entries remembered = {}) {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    KVO_Core::SyncState state(w(src), w(dst), std::move(remembered));
    KVO_Core::SyncReportGuard guard(&report);
    OrderedWalk(item(flags), count, false, &state, names)();
    std::set<std::wstring> folders;
    for (auto const& [folder, device] : state.unsynced_folders) {
      EXPECT_NE(device, 0u) << Utilities::util::wstring_to_string(folder);
      folders.insert(folder);
    }
    return folders;
  }
};

TEST_F(VolumeSync, NewFilesOnEitherSideLeaveTheirFolderToSyncAndReplacedOnesDoNot) {
  put(src / "new.txt", "only in the source", 0);
  put(dst / "back.txt", "only in the target", 0);
  put(src / "old.txt", "newer source", 100);
  put(dst / "old.txt", "older target", 0);
  EXPECT_EQ(placed_unsynced({L"new.txt", L"back.txt"}), (std::set<std::wstring>{w(dst), w(src)}));
  EXPECT_EQ(test_support::read_file(dst / "new.txt"), "only in the source");
  EXPECT_EQ(test_support::read_file(src / "back.txt"), "only in the target");
  // A replacement is synced before it takes the old file's name.
  EXPECT_TRUE(
      placed_unsynced({L"old.txt"}, {{L"old.txt", KVO_Core::FileState{12, at(0), at(0), {}}}})
          .empty());
  EXPECT_EQ(test_support::read_file(dst / "old.txt"), "newer source");
}

std::uint64_t device_of(fs::path const& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

TEST_F(VolumeSync, FoldersThatAreGoneAreSyncedThroughTheirParentsOnTheirOwnDrive) {
  fs::create_directories(dst / "kept");
  std::map<std::wstring, std::uint64_t> const folders = {
      {w(dst / "kept"), device_of(dst)},
      {w(dst / "gone/deeper"), device_of(dst)},
      {w(src / "gone"), device_of(src)},
      {L"/dev/shm/never-made-by-the-tests", device_of("/dev/shm")}};
  std::wstring failure;
  EXPECT_TRUE(KVO_Core::sync_volumes_of(folders, failure));
  EXPECT_TRUE(failure.empty());
}

// A drive yanked during a two-way pass (its writes since the last commit lost, as when a stick is
// pulled): the copies the pass made there are not remembered as pairs, so the next pass, with the
// drive back, copies the laptop's files to it again instead of taking them for deleted there.
TEST_F(VolumeSync, CopiesOntoADriveYankedDuringThePassAreNotRemembered) {
  fs::path const stick = dir.path() / "stick";
  test_support::ScopedExt4 drive(stick);
  if (!drive.ok()) GTEST_SKIP() << drive.error();
  fs::path const lap = dir.path() / "lap";
  fs::path const synced = stick / "sync";
  fs::create_directories(synced);
  for (int i = 0; i < 40; ++i)
    test_support::write_file(lap / ("f" + std::to_string(i) + ".txt"),
                             std::string(20000, 'a' + i % 26));
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  KVO_Core::SyncItem const tw(L"tw", KVO_Core::SyncItemType::Tree, w(lap), w(synced), L"", {},
                              flags, {});
  fs::path const tw_state = dir.path() / "state" / "tw.tsv";
  {
    engine_test::RecordingSink sink;
    std::atomic<int> copies{0};
    sink.on_bytes = [&](std::uint64_t) {
      if (++copies == 10) {
        ASSERT_TRUE(drive.yank());
      }
    };
    KVO_Core::SyncReport yanked;
    KVO_Core::SyncReportGuard guard(&yanked);
    KVO_Core::ItemRunOptions options;
    options.state_file = tw_state;
    std::uint64_t count = 0;
    KVO_Core::run_item(tw, count, options);
  }
  ASSERT_TRUE(drive.plug_in_after_yank());
  auto const remembered = KVO_Core::read_sync_state(tw_state, w(lap), w(synced));
  for (auto const& [key, pair] : remembered ? remembered->entries : KVO_Core::SyncState::Entries{})
    EXPECT_TRUE(fs::exists(synced / Utilities::to_path(key)))
        << "remembered, though the drive lost it: " << Utilities::util::wstring_to_string(key);

  KVO_Core::SyncReport again;
  {
    KVO_Core::SyncReportGuard guard(&again);
    KVO_Core::ItemRunOptions options;
    options.state_file = tw_state;
    std::uint64_t count = 0;
    KVO_Core::run_item(tw, count, options);
  }
  for (int i = 0; i < 40; ++i) {
    std::string const name = "f" + std::to_string(i) + ".txt";
    EXPECT_TRUE(fs::exists(lap / name)) << name << " went from the laptop";
    EXPECT_TRUE(fs::exists(synced / name)) << name << " is not on the drive";
  }
}

TEST_F(VolumeSync, ATwoWayPassStillWritesItsStateAfterPlacingNewFiles) {
  put(src / "a.txt", "alpha", 0);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  run(item(flags));
  EXPECT_EQ(state_keys(), std::vector<std::wstring>{L"a.txt"});
}

}  // namespace
