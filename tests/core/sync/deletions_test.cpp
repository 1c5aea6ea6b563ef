// Deletions put off to the end of a pass: carried out only while the file is as classified, a
// failing one reported while the others go on, and nothing of an unavailable side lost.
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "dirs_fixture.h"
#include "support/scoped_mount.h"

namespace {

using namespace dirs_test;
using Utilities::LogLevel;

// The id that chown_all gives as both owner and group to every entry it changes.
constexpr uid_t NOBODY = 65534;

// Gives root and each entry under it to NOBODY, using lchown so that links are changed rather than
// what they point to. When the test is not running as root it returns at once and changes nothing.
// A failed ASSERT_EQ here returns only from this helper, not from the calling test.
void chown_all(fs::path const& root) {
  if (geteuid() != 0) return;
  ASSERT_EQ(chown(root.c_str(), NOBODY, NOBODY), 0);
  for (auto const& entry : fs::recursive_directory_iterator(root))
    ASSERT_EQ(lchown(entry.path().c_str(), NOBODY, NOBODY), 0);
}

class Deletions : public DirItem {
 protected:
  // Builds the fixture's directory item with twoWaySync as the only flag set, so deletions come
  // from the pairs recorded in the state.
  KVO_Core::SyncItem two_way() const {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    return item(flags);
  }
};

TEST_F(Deletions, FileChangedAfterClassificationIsKept) {
  put(src / "a.txt", "alpha", 0);
  // One state is shared by both walks, so the second walk sees the pair that the first one
  // recorded.
  KVO_Core::SyncState state(w(src), w(dst));
  {
    KVO_Core::SyncReportGuard guard(&report);
    OrderedWalk(two_way(), count, false, &state, {L"a.txt"})();
  }
  // With the pair recorded and the source copy gone, the next walk classifies a.txt as a deletion
  // to make in the target.
  fs::remove(src / "a.txt");
  LogLines log;
  {
    KVO_Core::SyncReportGuard guard(&report);
    // The callback runs after a.txt is classified but before finish_pass carries out the deferred
    // deletion. The new target content makes the file differ from its classified state, so the
    // deletion is skipped and logged once, and the pair is kept.
    OrderedWalk(two_way(), count, false, &state, {L"a.txt"},
                [&] { put(dst / "a.txt", "alphA", 50); })();
  }
  EXPECT_EQ(test_support::read_file(dst / "a.txt"), "alphA");
  EXPECT_EQ(log.count(LogLevel::Info, "deletion_skipped_changed"), 1u);
  EXPECT_NE(state.find(L"a.txt"), nullptr);
  // Next pass: deleted in the source but changed in the target, so it comes back.
  run(two_way());
  // The kept pair now reads as deleted in the source but changed in the target, so the run copies
  // the target's content back to the source.
  EXPECT_EQ(test_support::read_file(src / "a.txt"), "alphA");
}

// The card is a tmpfs bound onto the target, so that it can be taken out mid-pass and put back
// with its files.
TEST_F(Deletions, ADeletionCutByAnUnplugIsNeitherCountedNorForgottenAndTheNextPassEndsIt) {
  // The test is skipped when the tmpfs cannot be mounted, for example without the needed
  // privileges.
  test_support::ScopedTmpfs card(dir / "card");
  if (!card.ok()) GTEST_SKIP() << card.error();
  // Once bound, files written to dst land on the card and stay there after dst is unmounted.
  ASSERT_EQ(::mount(card.path().c_str(), dst.c_str(), nullptr, MS_BIND, nullptr), 0);
  put(src / "a.txt", "alpha", 0);
  put(src / "b.txt", "beta", 0);
  std::vector<std::wstring> const names{L"a.txt", L"b.txt"};
  KVO_Core::SyncState state(w(src), w(dst));
  {
    KVO_Core::SyncReportGuard guard(&report);
    OrderedWalk(two_way(), count, false, &state, names)();
  }
  // Read through the card's own path, so this holds whether or not dst is mounted.
  ASSERT_EQ(files_in(card.path()).size(), 2u);

  fs::remove(src / "a.txt");
  // The report is reset so that the counts checked below come only from this pass.
  report = KVO_Core::SyncReport{};
  {
    KVO_Core::SyncReportGuard guard(&report);
    OrderedWalk(two_way(), count, false, &state, names, [&] {
      // A lazy unmount after classification, so that the deferred deletion of a.txt meets a target
      // that is no longer there.
      ASSERT_EQ(::umount2(dst.c_str(), MNT_DETACH), 0);
      // Past the moment for which the mount table's last reading still answers.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    })();
  }
  EXPECT_EQ(report.done.deleted, 0u);
  EXPECT_GT(report.unmounted_count, 0u);
  EXPECT_NE(state.find(L"a.txt"), nullptr) << "the pair of a deletion not made was forgotten";
  EXPECT_TRUE(fs::exists(card.path() / "a.txt"));

  // The card is put back with its files, so a.txt is present in the target again while its pair is
  // still in the state.
  ASSERT_EQ(::mount(card.path().c_str(), dst.c_str(), nullptr, MS_BIND, nullptr), 0);
  report = KVO_Core::SyncReport{};
  {
    KVO_Core::SyncReportGuard guard(&report);
    // The same state makes this pass finish the deletion. a.txt is not restored to the source, it
    // is removed from the card, it is counted once, and no error is reported.
    OrderedWalk(two_way(), count, false, &state, names)();
  }
  EXPECT_FALSE(fs::exists(src / "a.txt")) << "the person's deletion was undone";
  EXPECT_FALSE(fs::exists(card.path() / "a.txt"));
  EXPECT_EQ(report.done.deleted, 1u);
  EXPECT_TRUE(report.errors.empty());
}

TEST_F(Deletions, FailingDeletionIsReportedAndTheOthersGoOn) {
  // In a sticky folder of root's only a file's owner may delete it: root's file cannot go. Both
  // were the mirror's copies, and their sources are gone.
  KVO_Core::SyncFlags mirror;
  mirror.syncDeletions = true;
  put(src / "mine.txt", "m", 0);
  put(src / "foreign.txt", "f", 0);
  {
    KVO_Core::ItemRunOptions options;
    options.state_file = state_file;
    KVO_Core::SyncReportGuard guard(&report);
    // The first run copies both files to dst and writes the state file that the child run reads.
    KVO_Core::run_item(item(mirror), count, options);
  }
  ASSERT_TRUE(fs::exists(dst / "foreign.txt"));
  fs::remove(src / "mine.txt");
  fs::remove(src / "foreign.txt");
  // Opens the temporary folder to everyone, so the process run as nobody can reach it.
  fs::permissions(dir.path(), fs::perms::all);
  chown_all(dir.path());
  if (geteuid() == 0) {
    // Root takes foreign.txt and dst, while mine.txt stays owned by NOBODY.
    ASSERT_EQ(chown((dst / "foreign.txt").c_str(), 0, 0), 0);
    ASSERT_EQ(chown(dst.c_str(), 0, 0), 0);
  }
  // With the sticky bit on root's folder, NOBODY can delete mine.txt but not root's foreign.txt.
  fs::permissions(dst, fs::perms::all | fs::perms::sticky_bit);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own a file the run cannot delete";
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  auto const it = item(flags);
  // The child returns a distinct code for each check that fails. A result of 0 means mine.txt was
  // deleted, there was exactly one error, and one target_delete_failed line was logged.
  int const status = test_support::run_as_nobody([&] {
    LogLines log;
    KVO_Core::SyncReport child;
    std::uint64_t n = 0;
    KVO_Core::ItemRunOptions options;
    options.state_file = state_file;
    {
      KVO_Core::SyncReportGuard guard(&child);
      KVO_Core::run_item(it, n, options);
    }
    if (fs::exists(dst / "mine.txt")) return 1;
    if (child.errors.size() != 1) return 2;
    if (log.count(LogLevel::Error, "target_delete_failed") != 1) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(dst / "foreign.txt"));
}

TEST_F(Deletions, UnlistableSourceGivesAReportLineNoDeletionsAndKeepsTheEntries) {
  // Three files of 1, 2 and 3 bytes.
  for (int i = 0; i < 3; ++i) put(src / ("f" + std::to_string(i)), std::string(i + 1, 'x'), 0);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  flags.syncDeletions = true;
  run(item(flags));
  ASSERT_EQ(files_in(dst).size(), 3u);
  // Kept so the test can show that the failed run leaves the state file byte for byte unchanged.
  std::string const state_text = test_support::read_file(state_file);
  fs::permissions(dir.path(), fs::perms::all);
  chown_all(dir.path());
  if (geteuid() == 0) {
    ASSERT_EQ(chown(src.c_str(), 0, 0), 0);
  }
  // The source is now owned by root with no permissions, so the run as NOBODY cannot list it.
  fs::permissions(src, fs::perms::none);
  auto const it = item(flags);
  int const status = test_support::run_as_nobody([&] {
    KVO_Core::SyncReport child;
    std::uint64_t n = 0;
    KVO_Core::ItemRunOptions options;
    options.state_file = state_file;
    {
      KVO_Core::SyncReportGuard guard(&child);
      KVO_Core::run_item(it, n, options);
    }
    // The child expects one error and all three target files still in place, with no deletions.
    if (child.errors.size() != 1) return 1;
    if (files_in(dst).size() != 3) return 2;
    return 0;
  });
  // Gives the source's owner its permissions back now that the child run has ended.
  fs::permissions(src, fs::perms::owner_all);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(test_support::read_file(state_file), state_text);
}

TEST_F(Deletions, EmptiedSourceRootIsRefusedWithTheStateKept) {
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  for (int i = 0; i < 3; ++i) put(src / ("f" + std::to_string(i)), std::string(i + 1, 'x'), 0);
  // Pairs the three files and writes the state, which is saved just below.
  run(item(flags));
  std::string const state_text = test_support::read_file(state_file);
  for (int i = 0; i < 3; ++i) fs::remove(src / ("f" + std::to_string(i)));
  LogLines log;
  // An empty source root with recorded pairs is refused. All three target files stay, one error is
  // reported, sync_root_unavailable is logged once, and the state is unchanged.
  run(item(flags));
  EXPECT_EQ(files_in(dst).size(), 3u);
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(log.count(LogLevel::Error, "sync_root_unavailable"), 1u);
  EXPECT_EQ(test_support::read_file(state_file), state_text);
  // With the source folder removed altogether, the run still deletes nothing and does not create
  // the folder again.
  fs::remove(src);
  run(item(flags));
  EXPECT_EQ(files_in(dst).size(), 3u);
  EXPECT_FALSE(fs::exists(src));
}

TEST_F(Deletions, FifoGivesAHintOnlyAndUndecodableNamesAreNeverTouched) {
  put(src / "a.txt", "a", 0);
  // The FIFO is a special file, so it yields only the special_files_skipped hint and is not
  // copied.
  ASSERT_EQ(mkfifo((src / "pipe").c_str(), 0600), 0);
  // The name holds a byte that cannot be decoded, so the file is neither copied nor counted as an
  // error.
  std::string const bad = "bad-\xff-name";
  put(src / bad, "source side", 0);
  // A target-only file with an undecodable name survives even with syncDeletions set.
  put(dst / ("other-\xfe"), "target only", 0);
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  run(item(flags));
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(report.hints.count("special_files_skipped"), 1u);
  EXPECT_EQ(report.hints.count("undecodable_name_skipped"), 1u);
  EXPECT_FALSE(fs::exists(dst / "pipe"));
  EXPECT_FALSE(fs::exists(dst / bad));
  EXPECT_EQ(test_support::read_file(dst / "other-\xfe"), "target only");
  EXPECT_EQ(test_support::read_file(dst / "a.txt"), "a");
}

}  // namespace
