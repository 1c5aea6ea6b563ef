// The staged transfer on real files: exact arrival in both directions, generations, and the old
// destination surviving every way a copy can go wrong.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "core/sync/ItemRun.h"
#include "support/scoped_mount.h"
#include "transfer_fixture.h"

namespace {

using namespace transfer_test;
using KVO_Core::SyncFlags;
using KVO_Core::SyncItemType;
using Utilities::LogLevel;

// Two copies through real passes: a new file one way, then a changed file back toward the source
// of a two-way item; the count reaches 2 and copied_bytes adds both files' sizes.
TEST_F(TransferPass, NewAndChangedFilesArriveExactlyInBothDirections) {
  // A time with a fraction of a second, so the check on the destination compares more than whole
  // seconds.
  put(dir / "src/new.txt", std::string(1500000, 'n'), 3.000000123);
  ::chmod((dir / "src/new.txt").c_str(), 0640);
  // No state is given and the destination does not exist, so this is a plain copy of a new file.
  pass(make_item(SyncItemType::File, dir / "src/new.txt", dir / "dst/new.txt", {}));
  EXPECT_EQ(test_support::read_file(dir / "dst/new.txt"), std::string(1500000, 'n'));
  EXPECT_EQ(fs::last_write_time(dir / "dst/new.txt"), at(3.000000123));
  // The 0640 set on the source must arrive on the destination; mode_of masks to 07777, so file
  // type bits do not take part.
  EXPECT_EQ(mode_of(dir / "dst/new.txt"), 0640u);

  // Copy back onto the source side of a two-way item: the time is set and read back.
  SyncFlags two_way;
  // Only with twoWaySync may a pass copy from the destination onto the source.
  two_way.twoWaySync = true;
  put(dir / "src/b.txt", "old", 0);
  put(dir / "dst/b.txt", "changed on the target", 50.5);
  ::chmod((dir / "dst/b.txt").c_str(), 0604);
  // The pair as a pass left it before the target changed.
  KVO_Core::SyncState state(w(dir / "src/b.txt"), w(dir / "dst/b.txt"),
                            {{L"b.txt", KVO_Core::FileState{3, at(0), at(0), std::nullopt}}});
  // The state records b.txt with size 3, the length of "old": the source still matches that record
  // and the destination does not, so the destination is the changed side and is copied back.
  pass(make_item(SyncItemType::File, dir / "src/b.txt", dir / "dst/b.txt", two_way), &state);
  EXPECT_EQ(test_support::read_file(dir / "src/b.txt"), "changed on the target");
  EXPECT_EQ(fs::last_write_time(dir / "src/b.txt"), at(50.5));
  EXPECT_EQ(mode_of(dir / "src/b.txt"), 0604u);

  EXPECT_EQ(count, 2u);
  // 1,500,000 bytes of new.txt plus 21 bytes of "changed on the target".
  EXPECT_EQ(report.copied_bytes, 1500000u + 21u);
  EXPECT_TRUE(report.errors.empty());
  // Neither side may keep a ".kvo-part" or ".bak" entry after two copies that succeeded.
  EXPECT_EQ(leftovers(dir / "src") + leftovers(dir / "dst"), 0u);
}

// Three changes per name with maxGenerations 2: each pass turns the replaced destination into a
// numbered .bak generation, and only the newest two may stay.
TEST_F(TransferPass, GenerationsKeepTheNewestTwoAndLeaveOtherNamesAlone) {
  SyncFlags flags;
  flags.fatherSonPrinciple = true;
  flags.maxGenerations = 2;
  // Names that only resemble generations: x.bak has no number and x.bak.1a has a suffix that is
  // not a number.
  put(dir / "dst/x.bak", "unrelated", 0);
  put(dir / "dst/x.bak.1a", "unrelated too", 0);
  // Another client's: neither counted nor removed.
  put(dir / "dst/a\\b.bak.1", "theirs", 0);
  // "a\\b" is one file name that holds a backslash, not a path of two parts.
  for (std::string const name : {"x", "a\\b"}) {
    put(dir / "dst" / name, "v0", 0);
    // Versions v1 to v3 with rising times, so each pass sees a changed source and replaces the
    // destination.
    for (int change = 1; change <= 3; ++change) {
      put(dir / "src" / name, "v" + std::to_string(change), change * 10);
      pass(make_item(SyncItemType::File, dir / "src" / name, dir / "dst" / name, flags));
    }
    // For x the passes make .bak.1 (v0), .bak.2 (v1) and .bak.3 (v2), then drop .bak.1. For a\b
    // numbering starts after the existing a\b.bak.1, so .2, .3 and .4 are made and .2 is dropped.
    int const first = name == "x" ? 1 : 2;
    EXPECT_EQ(test_support::read_file(dir / "dst" / name), "v3") << name;
    // The oldest generation, holding v0, is the one removed.
    EXPECT_FALSE(fs::exists(dir / "dst" / (name + ".bak." + std::to_string(first)))) << name;
    EXPECT_EQ(test_support::read_file(dir / "dst" / (name + ".bak." + std::to_string(first + 1))),
              "v1")
        << name;
    EXPECT_EQ(test_support::read_file(dir / "dst" / (name + ".bak." + std::to_string(first + 2))),
              "v2")
        << name;
  }
  // The other client's file stays although its name fits the pattern of a\b's generations.
  EXPECT_EQ(test_support::read_file(dir / "dst/a\\b.bak.1"), "theirs");
  EXPECT_EQ(test_support::read_file(dir / "dst/x.bak"), "unrelated");
  EXPECT_EQ(test_support::read_file(dir / "dst/x.bak.1a"), "unrelated too");
  EXPECT_TRUE(report.errors.empty());
}

// The source grows while it is being copied: the pass must refuse the copy and leave the target
// exactly as it was.
TEST_F(TransferPass, GrowingSourceGives26AndKeepsTheTarget) {
  put(dir / "src/a.txt", std::string(3 << 20, 's'), 10);
  put(dir / "dst/a.txt", "old", 0);
  ::chmod((dir / "dst/a.txt").c_str(), 0644);
  RecordingSink sink;
  bool grown = false;
  // grown makes the append happen only once, on the first progress report of the copy.
  sink.on_bytes = [&](std::uint64_t) {
    if (!grown) std::ofstream(dir / "src/a.txt", std::ios::app) << "more";
    grown = true;
  };
  pass(make_item(SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", {}));
  // Content, time and mode of the old target all stay.
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), "old");
  EXPECT_EQ(fs::last_write_time(dir / "dst/a.txt"), at(0));
  EXPECT_EQ(mode_of(dir / "dst/a.txt"), 0644u);
  ASSERT_EQ(report.errors.size(), 1u);
  // The single error carries the message for a changed source and names the source path.
  EXPECT_NE(report.errors[0].find(Utilities::FilesystemUtil::make_error_message(
                Utilities::FilesystemUtil::source_file_changed)),
            std::wstring::npos);
  EXPECT_NE(report.errors[0].find(w(dir / "src/a.txt")), std::wstring::npos);
  // Nothing arrived, so the count stays 0 and no staging file is left behind.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(leftovers(dir / "dst"), 0u);
}

// The staging file is made at once under its free name, and a copy that does not take removes
// only the file it made: what someone else put under that name meanwhile stays.
TEST_F(TransferPass, AFileThatTookTheStagingNameStaysWhenTheCopyFails) {
  // The source is 3 << 20 = 3,145,728 bytes.
  put(dir / "src/a.txt", std::string(3 << 20, 's'), 10);
  put(dir / "dst/a.txt", "old", 0);
  put(dir / "theirs", "someone's", 5);
  RecordingSink sink;
  bool taken = false;
  // On the first progress report the source grows, so the copy will fail, and rename puts another
  // file at the staging name in place of the one the pass made.
  sink.on_bytes = [&](std::uint64_t) {
    if (taken) return;
    taken = true;
    std::ofstream(dir / "src/a.txt", std::ios::app) << "more";
    fs::rename(dir / "theirs", dir / "dst/a.txt.kvo-part");
  };
  pass(make_item(SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", {}));
  // Confirms the callback ran, so the swap really happened during the copy.
  EXPECT_TRUE(taken);
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), "old");
  // Cleanup after the failed copy must see that the file now at the staging name is not the one it
  // made, and keep it.
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt.kvo-part"), "someone's");
  EXPECT_EQ(report.errors.size(), 1u);
}

TEST_F(TransferPass, LinkAtTheDestinationNeverLeadsOutside) {
  // The same check with and without generations.
  for (bool generations : {false, true}) {
    test_support::TempDir here;
    put(here / "outside.txt", "outside", 0);
    ::chmod((here / "outside.txt").c_str(), 0600);
    put(here / "src/a.txt", "new", 10);
    fs::create_directories(here / "dst");
    // The destination is a link to a file outside dst.
    fs::create_symlink(here / "outside.txt", here / "dst/a.txt");
    SyncFlags flags;
    flags.fatherSonPrinciple = generations;
    pass(make_item(SyncItemType::File, here / "src/a.txt", here / "dst/a.txt", flags));
    // The file the link points to keeps its content, mode and time.
    EXPECT_EQ(test_support::read_file(here / "outside.txt"), "outside");
    EXPECT_EQ(mode_of(here / "outside.txt"), 0600u);
    EXPECT_EQ(fs::last_write_time(here / "outside.txt"), at(0));
    EXPECT_FALSE(fs::is_symlink(here / "dst/a.txt"));
    EXPECT_EQ(test_support::read_file(here / "dst/a.txt"), "new");
    // With generations, the link itself becomes a.txt.bak.1 and is still a link; without them no
    // generation exists.
    EXPECT_EQ(generations, fs::is_symlink(here / "dst/a.txt.bak.1"));
  }
}

TEST_F(TransferPass, UnlistableFolderFailsTheCopyInsteadOfGuessingAGeneration) {
  // Writable but not readable: the staging file can be made, the generations cannot be listed.
  put(dir / "src/a.txt", "new", 10);
  ::chmod((dir / "src/a.txt").c_str(), 0644);
  put(dir / "dst/a.txt", "old", 0);
  put(dir / "dst/a.txt.bak.7", "older", 0);
  // The test folders are opened to all, so the unprivileged run can reach them.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "src", fs::perms::all);
  ::chmod((dir / "dst").c_str(), 0733);
  SyncFlags flags;
  flags.fatherSonPrinciple = true;
  // The lambda's return codes tell which check failed in the unprivileged run: 1 for a wrong error
  // count, 2 for a line that names neither the destination nor the rename error key.
  int const status = test_support::run_as_nobody([&]() -> int {
    pass(make_item(SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", flags));
    if (report.errors.size() != 1) return 1;
    std::wstring const& line = report.errors[0];
    bool const named = line.find(w(dir / "dst/a.txt")) != std::wstring::npos ||
                       line.find(L"rename_error") != std::wstring::npos;
    return named ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  // Without a listing, no generation number can be chosen, so the old target and .bak.7 stay and
  // no .bak.8 is guessed.
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), "old");
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt.bak.7"), "older");
  EXPECT_FALSE(fs::exists(dir / "dst/a.txt.bak.8"));
  EXPECT_EQ(leftovers(dir / "dst"), 0u);
}

// No copy of ours noted it: a file at the staging name is a user's, and the copy takes another.
TEST_F(TransferPass, UnnotedFileAtTheStagingNameIsKept) {
  // A file already sits at the staging name, and no copy has recorded it.
  put(dir / "src/a.txt", "new", 10);
  put(dir / "dst/a.txt", "old", 0);
  put(dir / "dst/a.txt.kvo-part", "someone's", 5);
  pass(make_item(SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", {}));
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), "new");
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt.kvo-part"), "someone's");
  // The one leftover is the user's ".kvo-part" file; the copy used a staging file of its own.
  EXPECT_EQ(leftovers(dir / "dst"), 1u);
}

// Runs one of the disabled tests below in a fresh process of this program, under a private
// mount namespace with a tmpfs of `size` on dir/dst. The child checks what it sees itself (the
// mount is invisible here). Gives an empty text when the child passed, else why not; a child
// that could not be started is a skip.
std::string run_on_tmpfs(fs::path const& dir, std::string const& test, std::string const& size,
                         bool& skipped) {
  skipped = false;
  // Needs an effective uid of 0 and an unshare command found by the shell; otherwise the caller
  // skips.
  if (::geteuid() != 0 || test_support::run("command -v unshare >/dev/null") != 0) {
    skipped = true;
    return "needs root and unshare";
  }
  fs::create_directories(dir / "dst");
  // The child gets the folder through PELLI_TRANSFER_DIR. unshare -m with private propagation
  // keeps the tmpfs mount out of this process's view. The mount exits 99 on failure, then
  // /proc/<pid>/exe reruns this same test program, filtered to the disabled child test; all output
  // is dropped.
  std::string const command =
      "PELLI_TRANSFER_DIR='" + dir.string() + "' unshare -m --propagation private sh -c " +
      "'mount -t tmpfs -o size=" + size + " pelli-test \"" + (dir / "dst").string() +
      "\" || exit 99; exec /proc/" + std::to_string(::getpid()) +
      "/exe --gtest_also_run_disabled_tests --gtest_filter=" + test + "' >/dev/null 2>&1";
  int const status = test_support::run(command);
  // 99 can only come from the failed mount in the command, so it counts as a skip rather than a
  // failure.
  if (status == 99) {
    skipped = true;
    return "no tmpfs could be mounted in a private mount namespace";
  }
  return status == 0 ? std::string() : "the child failed: " + std::to_string(status);
}

// Set only in the child that run_on_tmpfs starts.
fs::path child_dir() {
  // In the parent the variable is unset, so the path is empty and the child tests skip when run
  // directly.
  char const* given = std::getenv("PELLI_TRANSFER_DIR");
  return given ? fs::path(given) : fs::path();
}

// Two sources of 3 MiB each on an 8m tmpfs: each fits before its copy starts.
TEST_F(TransferPass, DiskFullInTheMiddleOfACopyKeepsTheOldTarget) {
  put(dir / "src/a.txt", std::string(3 << 20, 'a'), 10);
  put(dir / "src/b.txt", std::string(3 << 20, 'b'), 10);
  bool skipped = false;
  std::string const outcome =
      run_on_tmpfs(dir.path(), "TransferPass.DISABLED_DiskFullChild", "8m", skipped);
  if (skipped) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST_F(TransferPass, DISABLED_DiskFullChild) {
  fs::path const root = child_dir();
  if (root.empty()) GTEST_SKIP() << "runs only as the child of the disk-full test";
  put(root / "dst/a.txt", "old a", 0);
  put(root / "dst/b.txt", "old b", 0);
  ::chmod((root / "dst/a.txt").c_str(), 0640);
  RecordingSink sink;
  bool filled = false;
  // The room check passes; the disk fills up once the copy is under way.
  sink.on_bytes = [&](std::uint64_t) {
    // Fills dst on the first progress report of each copy.
    if (!filled) test_support::fill_up(root / "dst");
    filled = true;
  };
  // filled is reset so each of the two copies meets a full disk once.
  for (char const* name : {"a.txt", "b.txt"}) {
    filled = false;
    pass(make_item(SyncItemType::File, root / "src" / name, root / "dst" / name, {}));
    // Frees the space taken by the filler, so the next file's room check passes again.
    fs::remove(root / "dst/filler");
  }
  EXPECT_EQ(test_support::read_file(root / "dst/a.txt"), "old a");
  EXPECT_EQ(mode_of(root / "dst/a.txt"), 0640u);
  EXPECT_EQ(fs::last_write_time(root / "dst/a.txt"), at(0));
  EXPECT_EQ(test_support::read_file(root / "dst/b.txt"), "old b");
  EXPECT_EQ(leftovers(root / "dst"), 0u);
  // Both shortages go into one error line: count 2 and bytes 2 × 3,145,728 = 6,291,456.
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.shortage_count, 2u);
  EXPECT_EQ(report.shortage_bytes, 2u * (3 << 20));
  EXPECT_EQ(count, 0u);
  // Neither copy finished, so nothing is counted or added to copied_bytes.
  EXPECT_EQ(report.copied_bytes, 0u);
}

// 300,000 and 400,000 bytes against a 256k tmpfs: each file is too large before any byte is
// copied.
TEST_F(TransferPass, ShortagesFoundBeforeCopyingAreSummedInOneLine) {
  put(dir / "src/a.txt", std::string(300000, 'a'), 10);
  put(dir / "src/b.txt", std::string(400000, 'b'), 10);
  bool skipped = false;
  std::string const outcome =
      run_on_tmpfs(dir.path(), "TransferPass.DISABLED_ShortageChild", "256k", skipped);
  if (skipped) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST_F(TransferPass, DISABLED_ShortageChild) {
  fs::path const root = child_dir();
  if (root.empty()) GTEST_SKIP() << "runs only as the child of the shortage test";
  LogLines log;
  for (char const* name : {"a.txt", "b.txt"})
    pass(make_item(SyncItemType::File, root / "src" / name, root / "dst" / name, {}));
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.shortage_count, 2u);
  // 700,000 = 300,000 + 400,000.
  EXPECT_EQ(report.shortage_bytes, 700000u);
  // One warning per file, each naming a path under dst/.
  EXPECT_EQ(log.count(LogLevel::Warning, "dst/"), 2u);
  // The shortage is found before copying, so not even a destination file is created.
  EXPECT_FALSE(fs::exists(root / "dst/a.txt"));
}

// Through the item run, which keeps the item's staging record.
TEST_F(TransferPass, KilledCopyLeavesTheOldTargetAndTheNextPassCompletes) {
  // 8 MiB, so the copy is still under way when the first progress report comes.
  put(dir / "src/a.txt", std::string(8 << 20, 'k'), 10);
  put(dir / "dst/a.txt", "old", 0);
  KVO_Core::SyncItem const item =
      make_item(SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", {});
  // Runs through run_item with a state file, so what the killed child recorded about its staging
  // file is there for the next run.
  auto const run = [&] {
    KVO_Core::ItemRunOptions options;
    options.state_file = dir / "state/a.tsv";
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::run_item(item, count, options);
  };
  // The pipe lets the parent kill the child only after the copy has started.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    RecordingSink sink;
    sink.on_bytes = [&](std::uint64_t) {
      char const one = 1;
      // If the write fails, the child exits with 3 rather than waiting forever.
      if (::write(ready[1], &one, 1) < 0) ::_exit(3);
      ::pause();  // killed here, in the middle of the copy
    };
    // If run returns, the child exits with 2 instead of dying by a signal, which the WIFSIGNALED
    // check rejects.
    run();
    ::_exit(2);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports that bytes are moving.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child must have died by the signal, not by reaching an exit.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), "old");
  EXPECT_EQ(fs::last_write_time(dir / "dst/a.txt"), at(0));
  // The killed copy's staging file is there until the next pass.
  EXPECT_EQ(leftovers(dir / "dst"), 1u);
  // A second run in this process completes the copy and clears the staging file the killed child
  // left.
  run();
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), std::string(8 << 20, 'k'));
  EXPECT_EQ(leftovers(dir / "dst"), 0u);
  EXPECT_TRUE(report.errors.empty());
}

TEST_F(TransferPass, UnreadableSourceGivesOneLineAndThePassGoesOn) {
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "dst");
  // The folders are opened to all, so the unprivileged run can enter both and write into dst.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "src", fs::perms::all);
  fs::permissions(dir / "dst", fs::perms::all);
  put(dir / "src/secret.txt", "secret", 10);
  ::chmod((dir / "src/secret.txt").c_str(), 0600);
  put(dir / "src/open.txt", "open", 10);
  ::chmod((dir / "src/open.txt").c_str(), 0644);
  // secret.txt is 0600 and belongs to the test's user, so the unprivileged run cannot read it.
  int const status = test_support::run_as_nobody([&]() -> int {
    for (char const* name : {"secret.txt", "open.txt"})
      pass(make_item(SyncItemType::File, dir / "src" / name, dir / "dst" / name, {}));
    // Return codes 1 to 4 name the failed check: error count, path in the error, a stray
    // secret.txt, open.txt content.
    if (report.errors.size() != 1) return 1;
    if (report.errors[0].find(w(dir / "src/secret.txt")) == std::wstring::npos) return 2;
    if (fs::exists(dir / "dst/secret.txt")) return 3;
    if (test_support::read_file(dir / "dst/open.txt") != "open") return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
