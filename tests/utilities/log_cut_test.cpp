// Log cutting on made-up logs: retention, continuation lines, failures that must keep the log,
// the daily rhythm, and lines logged while a cut runs.
#include "utilities/LogCut.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

#include "singleton_log.h"
#include "support/scoped_mount.h"
#include "support/temp_dir.h"
#include "support/thread_io.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = Utilities::LogCut::Clock;
using Utilities::Logging;
using Utilities::LogLevel;

// Formats the seconds part of a line stamp in local time, in the layout that get_time_from_line
// parses back to the same whole second.
std::string stamp(Clock::time_point t) {
  std::time_t const seconds = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

std::string line(Clock::time_point t, std::string const& text) {
  // Builds one complete log line: the stamp, zero milliseconds, origin tag D, level Info, a tab,
  // the text and a line feed.
  return stamp(t) + ".000 D Info\t" + text + "\n";
}

class LogCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The singleton logger is pointed at the log in the temporary folder. A retention of seven
    // days sets the limit at now minus 7 × 24 h.
    logger.set_log_file_path_name(Utilities::from_path(log));
    logger.set_log_level(LogLevel::Info);
    logger.set_retention_days(7);
  }
  void cut(Clock::time_point at) {
    // Builds a cut for a fixed moment and runs it, so that the limit does not depend on when the
    // test happens to run.
    Utilities::LogCut cut_at(at);
    cut_at();
  }

  test_support::TempDir temp;
  // The folder name contains a space and a non-ASCII letter, so from_path has to carry both
  // through.
  fs::path log = temp / "logs dä" / "pellimoravin.log";
  // This is the copy's name next to the log, which each test expects to be gone after a cut.
  fs::path tmp = temp / "logs dä" / "pellimoravin.log.tmp";
  Logging& logger = Logging::instance();
  // Whole seconds, so that a line can be stamped exactly at the limit.
  Clock::time_point now = std::chrono::floor<std::chrono::seconds>(Clock::now());
};

TEST_F(LogCutTest, RetentionSevenDaysWithContinuationLines) {
  std::string const long_old(300 * 1024, 'o'), long_new(300 * 1024, 'n');
  std::string const last = stamp(now) + ".000 D Info\tlast without line feed";
  // Worked example with retention 7: lines stamped 8 days and 7 days + 1 s ago go, together with
  // the unstamped lines that follow them. The line stamped at exactly now − 7 days stays, as does
  // all that follows it. The foreign first line has no stamp and stays too. The empty line is
  // kept, and the last line gains its missing line feed.
  test_support::write_file(
      log, "foreign first line\n" + line(now - 8 * 24h, "old") + "\tcontinuation of old\n" +
               "more of old\n" + line(now - 8 * 24h, long_old) +
               line(now - 7 * 24h - 1s, "just too old") + "  continuation of too old\n" +
               line(now - 7 * 24h, "exactly at the limit") + line(now - 6 * 24h, "recent") +
               "  continuation of recent\n" + line(now - 1h, long_new) + "\n" + last);
  cut(now);
  EXPECT_EQ(test_support::read_file(log),
            "foreign first line\n" + line(now - 7 * 24h, "exactly at the limit") +
                line(now - 6 * 24h, "recent") + "  continuation of recent\n" +
                line(now - 1h, long_new) + "\n" + last + "\n");
  EXPECT_FALSE(fs::exists(tmp));
}

// A log with nothing to drop is not copied anew: the same file stays, unless its last line lacks
// its LF.
TEST_F(LogCutTest, ALogWithNothingToDropStaysTheSameFile) {
  std::string const recent =
      "foreign first line\n" + line(now - 6 * 24h, "recent") + "continued\n" + line(now, "now");
  test_support::write_file(log, recent);
  // An unchanged inode shows that the cut left the file in place instead of replacing it with a
  // copy.
  auto const inode = [&] {
    struct stat st {};
    ::stat(log.c_str(), &st);
    return st.st_ino;
  };
  ino_t const before = inode();
  cut(now);
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(test_support::read_file(log), recent);
  EXPECT_FALSE(fs::exists(tmp));

  // Appending text without a line feed forces a rewrite, after which the file ends in "cut
  // short\n".
  test_support::write_file(log, recent + "cut short");
  cut(now);
  EXPECT_EQ(test_support::read_file(log), recent + "cut short\n");
  EXPECT_FALSE(fs::exists(tmp));
}

// The log is written in time order: what follows the first line within the days kept is kept
// whole, copied by the kernel rather than read line by line, even a line stamped earlier (a
// clock set back).
TEST_F(LogCutTest, ReadsOnlyTheLinesItDrops) {
  std::string kept;
  while (kept.size() < 8u << 20) kept += line(now - 1h, std::string(1000, 'k'));
  // A line nine days old placed after kept lines stays, because everything after the first kept
  // line is kept whole.
  std::string const set_back = line(now - 9 * 24h, "after the clock was set back");
  struct Case {
    char const* name;
    std::string log;
    std::string after;
  } const cases[] = {
      {"old lines first", line(now - 8 * 24h, "old") + "  continued\n" + kept + set_back + kept,
       kept + set_back + kept},
      {"nothing to drop", kept + set_back, kept + set_back},
      {"last line without LF", kept + "cut short", kept + "cut short\n"},
  };
  for (Case const& c : cases) {
    test_support::write_file(log, c.log);
    // The difference in reads before and after the cut bounds how much of the file the cut itself
    // read.
    std::uint64_t const before = test_support::reads_of_this_thread();
    cut(now);
    std::uint64_t const reads = test_support::reads_of_this_thread() - before;
    EXPECT_TRUE(test_support::read_file(log) == c.after) << c.name;
    // Reading it all takes over thirty reads of 256 KiB.
    EXPECT_LT(reads, 20u) << c.name;
    EXPECT_FALSE(fs::exists(tmp)) << c.name;
  }
}

TEST_F(LogCutTest, RetentionZeroDropsEverythingBeforeTheCut) {
  // With retention 0 the limit is the cut's own moment, so only lines stamped at now and their
  // continuations remain.
  logger.set_retention_days(0);
  test_support::write_file(
      log, line(now - 1s, "a second ago") + "continued\n" + line(now, "now") + "continued\n");
  cut(now);
  EXPECT_EQ(test_support::read_file(log), line(now, "now") + "continued\n");
}

TEST_F(LogCutTest, AMissingLogIsCreatedAndNoCopyLeft) {
  // The logger's file is closed first so that the removal really leaves no log behind the cut.
  logger.close_file();
  fs::remove(log);
  cut(now);
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST_F(LogCutTest, TheCutLogIsPrivateAndAPlantedLinkIsNotWrittenThrough) {
  // Under umask 022 a new file would get 0644, and the log starts at 0640. After the cut it must
  // be 0600. The symlink planted at the copy's name must be gone, and the victim's bytes
  // unchanged.
  test_support::ScopedUmask umask(022);
  test_support::write_file(temp / "victim", "precious");
  fs::create_symlink(temp / "victim", tmp);
  test_support::write_file(log, line(now - 9 * 24h, "old") + line(now, "new"));
  ::chmod(log.c_str(), 0640);
  cut(now);
  EXPECT_EQ(test_support::read_file(log), line(now, "new"));
  EXPECT_EQ(test_support::mode_of(log), 0600u);
  EXPECT_EQ(test_support::read_file(temp / "victim"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
}

TEST_F(LogCutTest, AFailedCopyOnAFullDiskKeepsTheLog) {
  // A 64 KiB tmpfs on the log's folder; the test is skipped where it cannot be mounted.
  test_support::ScopedTmpfs mount(log.parent_path(), "size=64k");
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  // The logger is closed while the file is rewritten and then reopened, so that it appends to the
  // file on the small mount.
  logger.close_file();
  std::string content = line(now - 8 * 24h, "old");
  while (content.size() < 40 * 1024) content += line(now, "recent and kept");
  test_support::write_file(log, content);
  logger.open_file();
  // Once the disk is full, copying the roughly 40 KiB of kept lines must fail.
  test_support::fill_up(log.parent_path());

  logger.collect_messages(true);
  cut(now);
  auto const messages = logger.take_collected_messages();
  logger.collect_messages(false);

  // The log is what it was; the failure line itself may have found room after the copy was
  // removed.
  auto const after_cut = test_support::read_file(log);
  EXPECT_EQ(after_cut.substr(0, content.size()), content);
  // No second run of the kept lines appears after the original length, so no part of the copy was
  // written into the log.
  EXPECT_EQ(after_cut.find("recent and kept", content.size()), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].level, LogLevel::Error);
  // The single Error message is the translated text, then the log's path, then the system's error
  // text, joined by single spaces.
  std::string const expected = Utilities::translation::translate_utf8("log_file_not_shortenable") +
                               " " + log.string() + " No space left on device";
  EXPECT_EQ(messages[0].text, expected);

  // The logger writes to the log again once there is room.
  fs::remove(log.parent_path() / "filler");
  logger.log(LogLevel::Info, std::string("after the failed cut"));
  auto const after = test_support::read_file(log);
  EXPECT_EQ(after.substr(0, content.size()), content);
  EXPECT_NE(after.find("after the failed cut\n", content.size()), std::string::npos);
}

TEST_F(LogCutTest, DailyCutAtFirstCallThenEvery24Hours) {
  // The first call cuts at once. The log held only a line eight days old, so it ends up empty.
  Utilities::DailyLogCut daily;
  auto const t = now;
  test_support::write_file(log, line(t - 8 * 24h, "old at the first call"));
  daily(t);
  EXPECT_EQ(test_support::read_file(log), "");

  std::string const stale = line(t + 23h - 8 * 24h, "old one day later");
  test_support::write_file(log, stale);
  // At 23 h and at 24 h − 1 s the line is already eight days old, yet it stays, because no cut is
  // due yet. At exactly 24 h after the first call the next cut runs.
  daily(t + 23h);
  EXPECT_EQ(test_support::read_file(log), stale);
  daily(t + 24h - 1s);
  EXPECT_EQ(test_support::read_file(log), stale);
  daily(t + 24h);
  EXPECT_EQ(test_support::read_file(log), "");
}

TEST(LogCutTime, ParsesTheStampAtTheStartOnly) {
  Clock::time_point parsed;
  auto const t = std::chrono::floor<std::chrono::seconds>(Clock::now());
  // The milliseconds and the rest of the line are ignored, and a stamp alone is also accepted;
  // both parse to the whole second t.
  ASSERT_TRUE(Utilities::LogCut::get_time_from_line(stamp(t) + ".123 D Info\ttext", parsed));
  EXPECT_EQ(parsed, t);
  ASSERT_TRUE(Utilities::LogCut::get_time_from_line(stamp(t), parsed));
  EXPECT_EQ(parsed, t);
  // Rejected: an empty line, missing seconds, a leading space, month 13, the letter T between date
  // and time, a continuation line, and a non-digit in the year.
  for (std::string const bad :
       {"", "2024-01-01 00:00", " 2024-01-01 00:00:00", "2024-13-01 00:00:00",
        "2024-01-01T00:00:00", "\tcontinued", "20x4-01-01 00:00:00"})
    EXPECT_FALSE(Utilities::LogCut::get_time_from_line(bad, parsed)) << bad;
}

TEST_F(LogCutTest, ConcurrencyLinesLoggedDuringCutsAreKept) {
  test_support::write_file(log, line(now - 30 * 24h, "old"));
  constexpr int COUNT = 300;
  std::atomic<bool> done{false};
  std::atomic<int> logged{0};
  // The writer logs 300 numbered lines through the singleton while the main thread keeps cutting
  // the same log.
  std::thread writer([&done, &logged] {
    for (int i = 0; i < COUNT; ++i) {
      Logging::instance().log(LogLevel::Info, "line " + std::to_string(i));
      ++logged;
    }
    done = true;
  });
  int cuts = 0;
  // The loop runs until the writer has finished and at least three cuts have run, so that later
  // cuts also meet the writer's lines.
  while (!done || cuts < 3) {
    // A default-built cut is used here, and the old line, stamped 30 days back, must be gone after
    // it.
    Utilities::LogCut{}();
    ++cuts;
    // Cuts back to back would take the logger's lock before the waiting writer ever got it: the
    // next cut waits for a few of its lines, so that the two take turns.
    int const since = logged;
    while (!done && logged < since + 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();

  std::string const all = test_support::read_file(log);
  EXPECT_EQ(all.find("\told\n"), std::string::npos);
  std::size_t at = 0;
  for (int i = 0; i < COUNT; ++i) {
    std::string const wanted = "\tline " + std::to_string(i) + "\n";
    // The search starts after the previous match, so every line must be present and in the order
    // it was logged.
    std::size_t const found = all.find(wanted, at);
    ASSERT_NE(found, std::string::npos) << "lost or out of order: " << i;
    at = found + wanted.size();
  }
}

}  // namespace
