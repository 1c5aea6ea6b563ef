// A copy in two halves: staging reads, stages and verifies without a line, a report or a change
// to the state or the destination; publishing reports what staging found or places the file.
#include "core/sync/transfer/FileTransfer.h"
#include "transfer_fixture.h"

namespace {

using namespace transfer_test;
using KVO_Core::StagedFile;
using KVO_Core::SyncItemType;
using Utilities::LogLevel;

class CopyHalves : public TransferPass {
 protected:
  CopyHalves() { put(src, "new content", 10); }

  std::size_t told(LogLines& log) {
    return log.count(LogLevel::Info) + log.count(LogLevel::Warning) + log.count(LogLevel::Error);
  }

  fs::path const src = dir / "src/a.txt";
  fs::path const dst = dir / "dst/a.txt";
  KVO_Core::SyncItem const item = make_item(SyncItemType::File, src, dst, {});
  KVO_Core::SyncState state{w(src), w(dst)};
  KVO_Core::FileTransfer transfer{item.flags, KVO_Core::sides_of(item), &state};
};

TEST_F(CopyHalves, StagingTouchesNothingSharedAndPublishingPlacesTheFile) {
  fs::create_directories(dst.parent_path());
  KVO_Core::SyncReportGuard guard(&report);
  LogLines log;
  StagedFile staged = transfer.stage(w(src), w(dst));
  ASSERT_EQ(staged.outcome, StagedFile::Outcome::Staged);
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(told(log), 0u);
  EXPECT_TRUE(state.unsynced_folders.empty());

  ASSERT_TRUE(transfer.publish(w(src), w(dst), staged));
  EXPECT_EQ(test_support::read_file(dst), "new content");
  EXPECT_EQ(fs::last_write_time(dst), at(10));
  ASSERT_EQ(state.unsynced_folders.size(), 1u);
  EXPECT_EQ(state.unsynced_folders.begin()->first, w(dst.parent_path()));
  EXPECT_TRUE(report.errors.empty());
  auto const copied = transfer.take_copied_source();
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->first, w(src));
  staged = StagedFile{};
  EXPECT_EQ(leftovers(dst.parent_path()), 0u);
}

// What staging found wrong is told by publishing alone; a staged file that is never published
// goes with its staging name and leaves the old destination.
TEST_F(CopyHalves, FaultsWaitForPublishingAndAnUnpublishedCopyLeavesNothing) {
  put(dst, "old", 5);
  transfer.compared({w(src), w(dst), KVO_Core::ObservedFile{11, at(10)},
                     KVO_Core::ObservedFile{3, at(5)}, false});
  KVO_Core::SyncReportGuard guard(&report);
  LogLines log;
  {
    StagedFile staged = transfer.stage(w(src), w(dst));
    EXPECT_EQ(staged.outcome, StagedFile::Outcome::Staged);
    EXPECT_EQ(leftovers(dst.parent_path()), 1u);
  }
  EXPECT_EQ(leftovers(dst.parent_path()), 0u);
  EXPECT_EQ(test_support::read_file(dst), "old");

  put(src, "changed bytes", 20);
  StagedFile staged = transfer.stage(w(src), w(dst));
  EXPECT_EQ(staged.outcome, StagedFile::Outcome::Unverified);
  EXPECT_EQ(staged.fault, Utilities::FilesystemUtil::source_file_changed);
  EXPECT_EQ(told(log), 0u);
  EXPECT_TRUE(report.errors.empty());

  EXPECT_FALSE(transfer.publish(w(src), w(dst), staged));
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(log.count(LogLevel::Error), 1u);
  EXPECT_EQ(test_support::read_file(dst), "old");
  EXPECT_TRUE(state.unsynced_folders.empty());
}

}  // namespace
