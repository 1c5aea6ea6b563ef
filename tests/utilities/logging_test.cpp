/*
 * Tests Logging: the line layout, level filtering, the overloads that join their parts, and
 * suppression of repeated Warning and Error lines. It also tests the scopes RepeatsWritten, Batch,
 * LinesDiverted and ErrorLinesCounted, message collection, and how the log file is created,
 * recreated and protected. LogFixture gives each test its own Logging that writes into a temporary
 * folder and reads its time from the fixture's now, so a test moves time by assigning now.
 * LogConcurrency adds a hook that counts syncs and slows each one down. A few tests use the
 * singleton and set its path, clock and catalogue back at the end.
 */
#include "utilities/Logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "catalogue_fixture.h"
#include "support/temp_dir.h"
#include "utilities/Paths.h"

namespace {

using Utilities::Logging;
using Utilities::LogLevel;
using namespace std::chrono_literals;

// A logger writing to a file of its own, with a clock the test moves.
class LogFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    logger.set_log_file_path_name(Utilities::from_path(dir / "log" / "test.log"));
    // The lambda reads now on every call, so each later change to now moves the logger's time.
    logger.set_clock([this] { return now; });
  }

  std::string content() { return test_support::read_file(dir / "log" / "test.log"); }
  // The texts of the lines written so far (after the tab, without the line feed).
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    std::string all = content();
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      // error_text gives the part of each line after the tab.
      out.push_back(Utilities::error_text(line));
      at = end + 1;
    }
    return out;
  }

  test_support::TempDir dir;
  Logging logger;
  // A fixed start 100000 s after the clock's epoch; the tests only add to it.
  Logging::Clock::time_point now = Logging::Clock::time_point() + 100000s;
};

TEST_F(LogFixture, LineLayoutAndLevels) {
  // At level Warning the Info line is dropped, Warning and FatalError are written, and a line at
  // None is not written. The tab in the text is written as a backslash and t, so the line stays
  // one record.
  logger.set_log_level(LogLevel::Warning);
  logger.set_origin_tag('D');
  logger.log(LogLevel::Info, std::string("dropped"));
  logger.log(LogLevel::Warning, std::string("kept\twith tab"));
  logger.log(LogLevel::FatalError, std::string("fatal"));
  logger.log(LogLevel::None, std::string("never"));
  std::string all = content();
  std::regex layout(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} D Warning\tkept\\\\twith tab\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} D FatalError\tfatal\n");
  EXPECT_TRUE(std::regex_match(all, layout)) << all;

  // Level None silences even FatalError, so the file stays exactly as it was.
  logger.set_log_level(LogLevel::None);
  logger.log(LogLevel::FatalError, std::string("silent"));
  EXPECT_EQ(content(), all);
}

TEST_F(LogFixture, OverloadsJoinTheirParts) {
  logger.set_log_level(LogLevel::Debug);
  // This is 42.9 s after the epoch. The time-point overload writes whole seconds, so the line
  // reads "t=42".
  auto epoch_plus = Logging::Clock::time_point() + 42s + 900ms;
  std::wstring w = L"wide ä";
  std::string n = "narrow ö";
  struct Case {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { logger.log(LogLevel::Info, w); }, "wide ä"},
      {[&] { logger.log(LogLevel::Info, n); }, "narrow ö"},
      {[&] { logger.log(LogLevel::Info, n, std::string("+x")); }, "narrow ö+x"},
      {[&] { logger.log(LogLevel::Info, std::string("a"), "b"); }, "ab"},
      {[&] { logger.log(LogLevel::Info, std::string("flag "), true); }, "flag true"},
      {[&] { logger.log(LogLevel::Info, std::string("flag "), false); }, "flag false"},
      {[&] { logger.log(LogLevel::Info, std::string("t="), epoch_plus); }, "t=42"},
      {[&] { logger.log(LogLevel::Info, w, std::wstring(L"x")); }, "wide ä x"},
      {[&] { logger.log(LogLevel::Info, w, std::wstring()); }, "wide ä "},
      {[&] { logger.log(LogLevel::Info, w, n); }, "wide ä narrow ö"},
      {[&] { logger.log(LogLevel::Info, w, w, w); }, "wide ä wide ä wide ä"},
      {[&] { logger.log(LogLevel::Info, L"a", L"b", L"->", L"c"); }, "a b -> c"},
  };
  std::vector<std::string> expected;
  // The calls run in order and the texts are compared once at the end, so each case's text lines
  // up with its own line.
  for (auto& c : cases) {
    c.call();
    expected.push_back(c.text);
  }
  EXPECT_EQ(texts(), expected);
}

TEST(LogAt, ConvertsPartsToTheMatchingOverload) {
  test_support::TempDir dir;
  // log_at goes through the singleton. The overload is chosen by argument types: parts after a
  // wide first part are joined with a space, and log_error logs at Error.
  Logging& logger = Logging::instance();
  logger.set_log_file_path_name(Utilities::from_path(dir / "at.log"));
  logger.set_log_level(LogLevel::Debug);
  std::wstring w = L"path";
  char const* narrow = "c-string";
  wchar_t const* wide = L"w-string";
  Utilities::log_at(LogLevel::Info, L"literal");
  Utilities::log_at(LogLevel::Info, "narrow");
  Utilities::log_at(LogLevel::Info, L"literal", w);
  Utilities::log_at(LogLevel::Info, w, L"");
  Utilities::log_at(LogLevel::Info, w, wide);
  Utilities::log_at(LogLevel::Info, L"literal", narrow);
  Utilities::log_at(LogLevel::Info, w, w, L"<->", w);
  Utilities::log_error(std::string("message: "), narrow);
  std::string all = test_support::read_file(dir / "at.log");
  for (char const* text :
       {"\tliteral\n", "\tnarrow\n", "\tliteral path\n", "\tpath \n", "\tpath w-string\n",
        "\tliteral c-string\n", "\tpath path <-> path\n", "Error\tmessage: c-string\n"})
    EXPECT_NE(all.find(text), std::string::npos) << text;
  // The singleton's path is set back to empty so that this test's file is not used by later ones.
  logger.set_log_file_path_name(L"");
}

TEST(LogLevelNames, OnlyTheFirstFiveNamesAreLevels) {
  struct {
    wchar_t const* name;
    LogLevel level;
  } cases[] = {{L"Debug", LogLevel::Debug},           {L"Info", LogLevel::Info},
               {L"Warning", LogLevel::Warning},       {L"Error", LogLevel::Error},
               {L"FatalError", LogLevel::FatalError}, {L"None", LogLevel::Error},
               {L"warning", LogLevel::Error},         {L"", LogLevel::Error}};
  // Only the five exact, case-sensitive names map to their levels. "None", a lower-case name and
  // the empty string all give Error.
  for (auto const& c : cases) EXPECT_EQ(Logging::get_from_string(c.name), c.level) << c.name;
  EXPECT_STREQ(Logging::log_level_str(LogLevel::FatalError), "FatalError");
}

TEST_F(LogFixture, RepeatedWarningIsSuppressedAndCounted) {
  // The English catalogue supplies the text of the "(repeated N times)" note.
  test_support::use_build_catalogues("en");
  auto start = now;
  // Every minute for an hour and a bit: written at 0 s, 1800 s (29 suppressed in between)
  // and 3600 s (again 29), measured from the last written line.
  for (int minute = 0; minute <= 61; ++minute) {
    // Trace over minutes 0 to 61. Minute 0 is written. Minutes 1–29 are held back, and minute 30
    // (1800 s) is written with the count 29. Minutes 31–59 are held back, and minute 60 is written
    // with 29. Minute 61 is held back.
    now = start + minute * 60s;
    logger.log(LogLevel::Warning, std::string("disk nearly full"));
  }
  // Warning and Error share a record; an Info line is never held back.
  logger.log(LogLevel::Error, std::string("disk nearly full"));
  logger.log(LogLevel::Info, std::string("tick"));
  logger.log(LogLevel::Info, std::string("tick"));
  // A text ending in a line feed is another key, written on the same line.
  logger.log(LogLevel::Warning, std::string("disk nearly full\n"));
  // The Error line comes 60 s after the last written one and shares the Warning's record, so it is
  // held back like minute 61.
  std::vector<std::string> expected = {
      "disk nearly full",
      "disk nearly full (repeated 29 times)",
      "disk nearly full (repeated 29 times)",
      "tick",
      "tick",
      "disk nearly full\\n",
  };
  EXPECT_EQ(texts(), expected);
}

// A reading of the configuration writes every mistake it finds, on its own thread only; the
// suppression goes on for everything else.
TEST_F(LogFixture, RepeatsAreWrittenWhileAScopeAsksForThem) {
  logger.log(LogLevel::Error, std::string("item skipped"));
  logger.log(LogLevel::Error, std::string("item skipped"));
  {
    Utilities::RepeatsWritten outer;
    {
      Utilities::RepeatsWritten inner;
      logger.log(LogLevel::Error, std::string("item skipped"));
    }
    // The outer scope is still in force after the inner one ends, so this line is written too. The
    // other thread's line and the one after both scopes are held back, which leaves three lines in
    // all.
    logger.log(LogLevel::Warning, std::string("item skipped"));
    std::thread([&] { logger.log(LogLevel::Error, std::string("item skipped")); }).join();
  }
  logger.log(LogLevel::Error, std::string("item skipped"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"item skipped", "item skipped", "item skipped"}));
}

TEST_F(LogFixture, SamePathKeepsRepetitionsNewPathForgetsThem) {
  logger.log(LogLevel::Warning, std::string("w"));
  // Setting the same path again keeps the record, so the second "w" is held back. A new path
  // clears it, and "w" is written there.
  logger.set_log_file_path_name(Utilities::from_path(dir / "log" / "test.log"));
  logger.log(LogLevel::Warning, std::string("w"));
  EXPECT_EQ(texts().size(), 1u);
  logger.set_log_file_path_name(Utilities::from_path(dir / "other.log"));
  logger.log(LogLevel::Warning, std::string("w"));
  EXPECT_EQ(test_support::read_file(dir / "other.log").find("\tw\n") != std::string::npos, true);
}

TEST_F(LogFixture, DeletedOrRenamedFileIsRecreated) {
  logger.log(LogLevel::Info, std::string("first"));
  std::filesystem::remove(dir / "log" / "test.log");
  now += 1s;
  // After the file is removed, the next line creates it again, and only the new line is in it.
  logger.log(LogLevel::Info, std::string("after removal"));
  EXPECT_EQ(texts(), std::vector<std::string>{"after removal"});

  std::filesystem::rename(dir / "log" / "test.log", dir / "log" / "moved.log");
  now += 1s;
  // After a rename the logger writes a new file at the old name, while moved.log keeps the earlier
  // line.
  logger.log(LogLevel::Info, std::string("after rename"));
  EXPECT_EQ(texts(), std::vector<std::string>{"after rename"});
  EXPECT_NE(test_support::read_file(dir / "log" / "moved.log").find("after removal"),
            std::string::npos);

  // erase_file leaves the log empty, and logging continues into that same file.
  logger.erase_file();
  EXPECT_TRUE(content().empty());
  logger.log(LogLevel::Info, std::string("after erase"));
  EXPECT_EQ(texts(), std::vector<std::string>{"after erase"});
}

// Syncs are counted through the hook, which also makes each one slow, as on a busy disk.
class LogConcurrency : public LogFixture {
 protected:
  void SetUp() override {
    LogFixture::SetUp();
    // Each sync is counted, and 200 µs of sleep makes the threads pile up behind it.
    logger.set_before_sync([this] {
      ++syncs;
      std::this_thread::sleep_for(200us);
    });
  }
  std::atomic<int> syncs = 0;
};

TEST_F(LogConcurrency, ThreadsShareSyncsAndKeepTheirLinesWholeAndInOrder) {
  constexpr int THREADS = 8, LINES = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < LINES; ++i) {
        std::string text = "t" + std::to_string(t) + " " + std::to_string(i);
        // Every tenth line carries a line feed, which must reach the file as a backslash and n
        // inside the same line.
        if (i % 10 == 0) text += "\nforged";  // still one line, escaped
        logger.log(i % 2 ? LogLevel::Info : LogLevel::Warning, text);
      }
    });
  for (auto& thread : threads) thread.join();

  std::string const all = content();
  std::regex const line_layout(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} G (Info|Warning)\t"
      "t(\\d+) (\\d+)(\\\\nforged)?");
  std::map<int, int> next;
  int lines = 0;
  for (std::size_t at = 0; at < all.size(); ++lines) {
    std::size_t const end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    std::string const line = all.substr(at, end - at);
    at = end + 1;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, line_layout)) << line;
    int const t = std::stoi(m[2]), i = std::stoi(m[3]);
    // next[t] starts at 0 through std::map, so each thread's numbers must appear in the order 0,
    // 1, 2 and so on.
    EXPECT_EQ(i, next[t]++) << "out of order: " << line;
    EXPECT_EQ(m[4].matched, i % 10 == 0) << line;
  }
  EXPECT_EQ(lines, THREADS * LINES);
  // With 1200 lines, fewer syncs than lines shows that threads share syncs.
  EXPECT_LT(syncs.load(), lines);
  EXPECT_GT(syncs.load(), 0);
}

// Lines handed over together: one sync for all, each filtered and suppressed as on its own, and
// every line on disk before the call returns.
TEST_F(LogConcurrency, ReadyLinesShareOneSync) {
  logger.log(LogLevel::Warning, std::string("seen before"));
  int const before = syncs;
  std::vector<Utilities::LogMessage> const batch = {{LogLevel::Info, "copied a"},
                                                    {LogLevel::Debug, "dropped"},
                                                    {LogLevel::Warning, "seen before"},
                                                    {LogLevel::Error, "bad\nname"},
                                                    {LogLevel::Info, "copied b"}};
  // One sync covers the whole batch. Debug is dropped, the repeated "seen before" is held back,
  // and the line feed in "bad\nname" is escaped.
  logger.log_lines(batch);
  EXPECT_EQ(syncs - before, 1);
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"seen before", "copied a", "bad\\nname", "copied b"}));
  // An empty batch causes no sync.
  logger.log_lines({});
  EXPECT_EQ(syncs - before, 1);
}

// Lines logged one by one within a batch: accepted as they come (repetitions, collection), on
// disk with one sync when the batch ends; an inner batch adds to the outer one.
TEST_F(LogConcurrency, ABatchCommitsItsLinesWithOneSync) {
  logger.log(LogLevel::Warning, std::string("seen before"));
  int const before = syncs;
  logger.collect_messages(true);
  {
    Logging::Batch const outer(logger);
    logger.log(LogLevel::Info, std::string("copied a"));
    // The repeated line is held back from the file but still collected, as the collected list
    // below shows.
    logger.log(LogLevel::Warning, std::string("seen before"));
    {
      Logging::Batch const inner(logger);
      logger.log(LogLevel::Error, std::string("failed b"));
    }
    logger.log(LogLevel::Debug, std::string("dropped"));
    logger.log(LogLevel::Info, std::string("copied c"));
    // While the outer Batch is open nothing reaches the disk and nothing is synced, including the
    // inner batch's line.
    EXPECT_EQ(syncs - before, 0);
    EXPECT_EQ(texts(), std::vector<std::string>{"seen before"});
  }
  EXPECT_EQ(syncs - before, 1);
  EXPECT_EQ(texts(), (std::vector<std::string>{"seen before", "copied a", "failed b", "copied c"}));
  std::vector<std::string> collected;
  for (auto const& message : logger.take_collected_messages()) collected.push_back(message.text);
  logger.collect_messages(false);
  EXPECT_EQ(collected,
            (std::vector<std::string>{"copied a", "seen before", "failed b", "copied c"}));
  { Logging::Batch const empty(logger); }
  EXPECT_EQ(syncs - before, 1);
}

// Lines diverted: a worker's are kept until its owner logs them; a thread's own may be let
// through, and what the diverting call logs itself is logged at once.
TEST_F(LogFixture, DivertedLinesWaitForTheirOwner) {
  std::vector<Utilities::LogMessage> held;
  std::thread worker([&] {
    // Returning true keeps the lines from the file. The Debug line is filtered out before it
    // reaches the callback, so only one line is held.
    Utilities::LinesDiverted const diverted([&](std::span<Utilities::LogMessage const> lines) {
      held.insert(held.end(), lines.begin(), lines.end());
      return true;
    });
    logger.log(LogLevel::Info, std::string("staged"));
    logger.log(LogLevel::Debug, std::string("not wanted"));
  });
  worker.join();
  EXPECT_TRUE(texts().empty());
  ASSERT_EQ(held.size(), 1u);

  int offered = 0;
  {
    Utilities::LinesDiverted const diverted([&](std::span<Utilities::LogMessage const> lines) {
      ++offered;
      // Returning false lets the line through. For the Warning the held lines are logged first,
      // which is why "staged" comes before "a warning".
      if (lines.front().level < LogLevel::Warning) return false;
      logger.log_lines(held);
      held.clear();
      return false;
    });
    logger.log(LogLevel::Debug, std::string("dropped, never offered"));
    logger.log(LogLevel::Info, std::string("next pair"));
    logger.log(LogLevel::Warning, std::string("a warning"));
  }
  logger.log(LogLevel::Info, std::string("after"));
  // Only the Info and Warning lines reached the callback; the Debug line was filtered before it.
  EXPECT_EQ(offered, 2);
  EXPECT_EQ(texts(), (std::vector<std::string>{"next pair", "staged", "a warning", "after"}));
}

// Error lines are counted on the thread that logs them, a diverted one once, where its owner
// logs it; an inner count takes the lines of its life from the outer one.
TEST_F(LogFixture, ErrorLinesAreCountedOnceOnTheThreadThatLogsThemConcurrency) {
  Utilities::ErrorLinesCounted outer;
  // The Warning is not counted; "first" is counted as the outer scope's first error line.
  logger.log(LogLevel::Warning, std::string("a warning"));
  logger.log(LogLevel::Error, std::string("first"));
  std::vector<Utilities::LogMessage> held;
  std::thread worker([&] {
    Utilities::ErrorLinesCounted const own;
    Utilities::LinesDiverted const diverted([&](std::span<Utilities::LogMessage const> lines) {
      held.insert(held.end(), lines.begin(), lines.end());
      return true;
    });
    logger.log(LogLevel::Error, std::string("held"));
    // The worker's line was diverted, so its own count sees nothing.
    EXPECT_EQ(own.count(), 0u);
  });
  worker.join();
  {
    Utilities::ErrorLinesCounted const inner;
    logger.log(LogLevel::FatalError, std::string("inner"));
    // The FatalError counts as an error line in the inner scope and is taken from the outer one.
    EXPECT_EQ(inner.count(), 1u);
    EXPECT_EQ(inner.first(), "inner");
  }
  // The held line is counted here, on the thread that logs it, which brings the outer count to
  // two.
  logger.log_lines(held);
  EXPECT_EQ(outer.count(), 2u);
  EXPECT_EQ(outer.first(), "first");
}

TEST(LogFile, InSharedFolderNoLinkIsFollowedAndTheFileIsPrivate) {
  test_support::TempDir dir;
  auto shared = dir / "tmp";
  std::filesystem::create_directory(shared);
  // A world-writable folder with the sticky bit, where the planted link points at a file outside.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  test_support::write_file(dir / "victim", "untouched");
  std::filesystem::create_symlink(dir / "victim", shared / "planted.log");

  Logging logger;
  logger.set_log_file_path_name(Utilities::from_path(shared / "planted.log"));
  logger.log(LogLevel::Error, std::string("must not land in the victim"));
  EXPECT_EQ(test_support::read_file(dir / "victim"), "untouched");

  logger.set_log_file_path_name(Utilities::from_path(shared / "fresh.log"));
  logger.log(LogLevel::Error, std::string("line"));
  struct stat st;
  ASSERT_EQ(stat((shared / "fresh.log").c_str(), &st), 0);
  // The new log gets mode 0600 whatever the process umask.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A link at the log's name, in any folder, is refused and said on standard error: the file it
// points to keeps its mode and its bytes.
TEST(LogFile, ALinkAtItsNameIsNeverFollowed) {
  test_support::use_build_catalogues("en");
  test_support::TempDir dir;
  test_support::write_file(dir / "notes.txt", "untouched");
  ASSERT_EQ(::chmod((dir / "notes.txt").c_str(), 0644), 0);
  std::filesystem::create_directory(dir / "cache");
  std::filesystem::create_symlink(dir / "notes.txt", dir / "cache/pellimoravin.log");

  Logging logger;
  // Standard error is captured around the opening and the logging; the refusal message must name
  // the link's path.
  testing::internal::CaptureStderr();
  logger.set_log_file_path_name(Utilities::from_path(dir / "cache/pellimoravin.log"));
  logger.open_file();
  logger.log(LogLevel::Error, std::string("must not land in the notes"));
  std::string const said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test_support::read_file(dir / "notes.txt"), "untouched");
  EXPECT_EQ(test_support::mode_of(dir / "notes.txt"), 0644u);
  EXPECT_NE(said.find("Error\tThe log file "), std::string::npos) << said;
  EXPECT_NE(said.find((dir / "cache/pellimoravin.log").string()), std::string::npos) << said;
}

// The log names files, accounts and hosts: nobody but its owner reads it, whatever the umask and
// whatever mode an older log was left with.
TEST(LogFile, IsTheOwnersAloneNewOrOpenedAgain) {
  test_support::ScopedUmask umask(022);
  test_support::TempDir dir;
  struct {
    char const* name;
    int existing_mode;  // -1: no file yet
    unsigned mode;
  } const cases[] = {
      {"new.log", -1, 0600},
      {"wide.log", 0644, 0600},
      {"group.log", 0660, 0600},
      {"private.log", 0600, 0600},
  };
  for (auto const& c : cases) {
    auto const file = dir / "log" / c.name;
    // An existing_mode of −1 leaves no file. Otherwise the older file is given that mode first,
    // and after one line it must be 0600.
    if (c.existing_mode >= 0) {
      test_support::write_file(file, "older line\n");
      ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    Logging logger;
    logger.set_log_file_path_name(Utilities::from_path(file));
    logger.log(LogLevel::Error, std::string("line"));
    EXPECT_EQ(test_support::mode_of(file), c.mode) << c.name;
  }
}

TEST(LogFile, DefaultPathFollowsHomeAndCache) {
  struct {
    char const* home;
    char const* cache;
    wchar_t const* path;
  } cases[] = {
      {nullptr, "/c", L"/tmp/pellimoravin.log"},
      {"/h", nullptr, L"/h/.cache/pellimoravin/pellimoravin.log"},
      {"/h", "", L"/h/.cache/pellimoravin/pellimoravin.log"},
      {"/h", "/c", L"/c/pellimoravin/pellimoravin.log"},
  };
  // Without HOME the path is /tmp/pellimoravin.log even when XDG_CACHE_HOME is set. An unset or
  // empty XDG_CACHE_HOME falls back to HOME/.cache. A set one takes the place of HOME/.cache.
  for (auto const& c : cases) {
    test_support::ScopedEnv home("HOME", c.home);
    test_support::ScopedEnv cache("XDG_CACHE_HOME", c.cache);
    EXPECT_EQ(Utilities::get_default_log_file_path(), c.path);
  }
}

TEST_F(LogFixture, CollectionTakesInfoAndAboveUpTo200) {
  // Collection takes Info and above whatever the file's level. The Debug line is not collected,
  // and nothing below Error is written to the file.
  logger.set_log_level(LogLevel::Error);
  logger.collect_messages(true);
  logger.log(LogLevel::Debug, std::string("debug"));
  logger.log(LogLevel::Warning, std::string("collected, not written\n"));
  for (int i = 0; i < 205; ++i) logger.log(LogLevel::Info, "info " + std::to_string(i));
  auto messages = logger.take_collected_messages();
  // The cap is 200: the Warning plus info 0 to 198. info 199 to 204 are dropped, and the collected
  // text is escaped like a written line.
  ASSERT_EQ(messages.size(), 200u);
  EXPECT_EQ(messages[0].level, LogLevel::Warning);
  EXPECT_EQ(messages[0].text, "collected, not written\\n");
  EXPECT_EQ(messages[199].text, "info 198");
  // Taking the messages empties the collection.
  EXPECT_TRUE(logger.take_collected_messages().empty());
  EXPECT_TRUE(content().empty());
}

// The note's id has no translation in the loaded catalogue: the missing-translation warning
// comes back into the same logger while it writes the note, and must not wait on its own lock.
TEST(LogRepetition, UntranslatedNoteDoesNotDeadlock) {
  test_support::TempDir dir;
  test_support::use_own_catalogue(dir.path(), "en", "msgid \"other\"\nmsgstr \"Other\"\n");
  Logging& logger = Logging::instance();
  auto now = Logging::Clock::time_point() + 5000s;
  logger.set_clock([&] { return now; });
  logger.set_log_file_path_name(Utilities::from_path(dir / "instance.log"));
  logger.log(LogLevel::Warning, std::string("again"));
  logger.log(LogLevel::Warning, std::string("again"));
  now += 1800s;
  // 1800 s after the written line the repeat is written with the untranslated note id, and the
  // missing-translation warning follows as a line of its own.
  logger.log(LogLevel::Warning, std::string("again"));
  std::string all = test_support::read_file(dir / "instance.log");
  EXPECT_NE(all.find("\tagain log_message_repeated\n"), std::string::npos) << all;
  EXPECT_NE(all.find("\tÜbersetzung fehlt: log_message_repeated\n"), std::string::npos) << all;
  // The singleton's clock, path and catalogues are set back so that later tests start from real
  // time.
  logger.set_clock([] { return Logging::Clock::now(); });
  logger.set_log_file_path_name(L"");
  test_support::use_build_catalogues("en");
}

}  // namespace
