// Item status files: their text, reading them back, when a run rewrites them, and the sentence.
#include "core/control/ItemStatus.h"

#include <gtest/gtest.h>

#include "core/sync/engine_fixture.h"
#include "support/temp_dir.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace {

using namespace std::chrono_literals;
namespace item_status = KVO_Core::item_status;
using item_status::ItemStatus;
using item_status::StatusKind;
using item_status::TimePoint;
using KVO_Core::LastRun;
using KVO_Core::SyncItem;

// Builds a time point that many seconds from the clock's epoch, so the expected file text shows
// plain integers; negative values are allowed, as the last_pass of -5 below shows.
TimePoint at(std::int64_t seconds) { return TimePoint(std::chrono::seconds(seconds)); }

// Each test gets a fresh temporary folder with HOME pointed at it for the test's lifetime, so
// status files land there and no test sees another's files.
class StatusFileTest : public ::testing::Test {
 protected:
  // dir is declared before home_, so the folder exists by the time its path is put into HOME.
  StatusFileTest() : home_("HOME", dir.path().c_str()) {}

  // The tests compare stored source and target against these two paths; a status whose sides
  // differ is not taken as this item's.
  SyncItem item(std::wstring const& name = L"Fotos") {
    return SyncItem(name, KVO_Core::SyncItemType::File, L"/src/a.txt", L"/dst/a.txt", L"");
  }
  // Compared before and after record to tell whether the file was actually rewritten.
  std::filesystem::file_time_type written(SyncItem const& i) {
    return std::filesystem::last_write_time(item_status::file_path(i));
  }
  // Forces a visibly different write time before the next write.
  void age_file(SyncItem const& i) {
    // One hour past the clock's epoch is far from the real time of any write, so a rewrite in the
    // same second still shows as a different time.
    std::filesystem::last_write_time(item_status::file_path(i),
                                     std::filesystem::file_time_type() + 1h);
  }

  test_support::TempDir dir;
  test_support::ScopedEnv home_;
};

TEST_F(StatusFileTest, WritesEscapedLinesAndReadsThemBack) {
  // Positional fields: source, target, last pass, last success (none), reachable, error count,
  // first error. The error holds a newline, a carriage return, a backslash, a tab and an escape
  // byte.
  ItemStatus status{L"/a\\b",
                    L"/t",
                    at(1700000000),
                    std::nullopt,
                    true,
                    2,
                    L"line\nfeed\rreturn\\slash\ttab\x1b[2J"};
  auto const path = dir / "s.status";
  ASSERT_TRUE(item_status::write(path, status));
  // Only first_error is escaped: the source's backslash is written as is, a newline becomes \n,
  // and the escape byte becomes \x1B. A backslash before s stays single here, while the next test
  // doubles one standing before t.
  EXPECT_EQ(test_support::read_file(path),
            "pellimoravin-item-status 1\nsource\t/a\\b\ntarget\t/t\nlast_pass\t1700000000\n"
            "reachable\t1\nerrors\t2\nfirst_error\tline\\nfeed\\rreturn\\slash\\ttab\\x1B[2J\n");
  // Reading must undo every escape exactly, giving back an equal status.
  EXPECT_EQ(item_status::read(path), status);
  // No s.status.tmp may remain beside the file after a successful write.
  EXPECT_FALSE(std::filesystem::exists(dir / "s.status.tmp"));
  // Adding a last success adds its line; writing over the existing file must still read back
  // equal.
  status.last_success = at(1699999999);
  ASSERT_TRUE(item_status::write(path, status));
  EXPECT_EQ(item_status::read(path), status);
  // The left_out and first_left_out lines appear once something is left out; the newline inside
  // the entry is escaped like first_error's.
  status.left_out = 2;
  status.first_left_out = L"/a/p\nipe (why)";
  ASSERT_TRUE(item_status::write(path, status));
  EXPECT_NE(test_support::read_file(path).find("\nleft_out\t2\nfirst_left_out\t/a/p\\nipe (why)\n"),
            std::string::npos);
  EXPECT_EQ(item_status::read(path), status);
}

// Every key in its place: the optional ones only when they hold something, the first entry left
// out whenever something was.
TEST_F(StatusFileTest, EveryKeyIsWrittenInItsPlaceAndReadBack) {
  // Every optional field is set; reachable false is written as 0, and the volume strings keep
  // their spaces unescaped.
  ItemStatus every{L"/s", L"/t", at(1700000000), at(1699999000), false, 3, L"e\\tf"};
  every.refused = true;
  every.source_volume = L"uuid:AB-12 /media/x y";
  every.target_volume = L"dev:8:1 /";
  every.left_out = 2;
  every.first_left_out = L"/s/p (why)";
  // Only a target volume and a left-out count: last_success, refused and source_volume lines are
  // absent, but first_error and first_left_out are written even when empty.
  ItemStatus some{L"/s", L"/t", at(-5), std::nullopt, true, 0, L""};
  some.target_volume = L"fsid:0a /";
  some.left_out = 1;
  struct Case {
    char const* name;
    ItemStatus status;
    std::string text;
  } const cases[] = {
      {"every key", every,
       "pellimoravin-item-status 1\nsource\t/s\ntarget\t/t\nlast_pass\t1700000000\n"
       "reachable\t0\nerrors\t3\nfirst_error\te\\\\tf\nlast_success\t1699999000\n"
       "refused\t1\nsource_volume\tuuid:AB-12 /media/x y\ntarget_volume\tdev:8:1 /\n"
       "left_out\t2\nfirst_left_out\t/s/p (why)\n"},
      {"some keys", some,
       "pellimoravin-item-status 1\nsource\t/s\ntarget\t/t\nlast_pass\t-5\n"
       "reachable\t1\nerrors\t0\nfirst_error\t\ntarget_volume\tfsid:0a /\n"
       "left_out\t1\nfirst_left_out\t\n"},
  };
  // Both cases write to one path, so the second expected text also shows that optional keys from
  // the first write do not linger.
  for (Case const& c : cases) {
    auto const path = dir / "every.status";
    ASSERT_TRUE(item_status::write(path, c.status)) << c.name;
    EXPECT_EQ(test_support::read_file(path), c.text) << c.name;
    EXPECT_EQ(item_status::read(path), c.status) << c.name;
  }
}

TEST_F(StatusFileTest, UnreadableFilesAreNone) {
  // Captures log lines so the counts below can check how often a failed read is logged.
  engine_test::LogLines log;
  struct Row {
    char const* what;
    std::string text;
  };
  // Each row breaks the format differently: another header, no errors line, a negative error
  // count, and text cut off inside the header.
  Row const rows[] = {
      {"other format", "other-format 1\nsource\t/a\n"},
      {"no errors line",
       "pellimoravin-item-status 1\nsource\t/a\ntarget\t/b\nlast_pass\t1\nreachable\t1\n"
       "first_error\t\n"},
      {"errors not a number",
       "pellimoravin-item-status 1\nsource\t/a\ntarget\t/b\nlast_pass\t1\nreachable\t1\n"
       "errors\t-1\nfirst_error\t\n"},
      {"short", "pellimoravin"},
  };
  for (Row const& row : rows) {
    auto const path = dir / "bad.status";
    test_support::write_file(path, row.text);
    // Text that cannot be parsed reads as no status at all.
    EXPECT_FALSE(item_status::read(path)) << row.what;
  }
  // One Info line for each of the four unreadable files.
  EXPECT_EQ(log.count(Utilities::LogLevel::Info, "item status ignored, it cannot be read: "), 4u);
  // A missing file also reads as none, but logs nothing: the count below stays at four.
  EXPECT_FALSE(item_status::read(dir / "missing.status"));
  EXPECT_EQ(log.count(Utilities::LogLevel::Info, "item status ignored"), 4u);
}

TEST_F(StatusFileTest, ReadingToleratesUnknownKeysAndAMissingLastFeed) {
  auto const path = dir / "ok.status";
  // Holds an unknown key, a line with no tab, a negative last pass, a first_error of a lone
  // backslash and a last line without its newline.
  test_support::write_file(path,
                           "pellimoravin-item-status 1\nsource\t/a\nfuture\tx\nno tab here\n"
                           "target\t/b\nlast_pass\t-5\nreachable\t0\nerrors\t0\nfirst_error\t\\\n"
                           "last_success\t7");
  auto status = item_status::read(path);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->last_pass, at(-5));
  EXPECT_FALSE(status->reachable);
  // A lone trailing backslash is kept as a backslash rather than dropped.
  EXPECT_EQ(status->first_error, L"\\");
  EXPECT_EQ(status->last_success, at(7));
  // A file without the left_out key reads as zero left out.
  EXPECT_EQ(status->left_out, 0u) << "a file from before left nothing out";
}

// record rewrites only on a new outcome, a minute past the stored pass or a clock that went back.
// Stored pass 1000: a clean run at 1030 writes nothing, one at 1061 rewrites.
TEST_F(StatusFileTest, RecordRewritesOnlyWhenNeeded) {
  SyncItem const i = item();
  LastRun clean{true, 0, L"", std::nullopt};
  // A clean run sets both last pass and last success to its time.
  item_status::record(i, clean, at(1000));
  ASSERT_TRUE(item_status::of(i));
  EXPECT_EQ(item_status::of(i)->last_success, at(1000));
  age_file(i);
  auto const first = written(i);

  item_status::record(i, clean, at(1030));
  EXPECT_EQ(written(i), first) << "same outcome within a minute";
  item_status::record(i, clean, at(1061));
  EXPECT_NE(written(i), first) << "a minute after the stored pass";
  EXPECT_EQ(item_status::of(i)->last_pass, at(1061));

  age_file(i);
  auto const second = written(i);
  // 500 is earlier than the stored 1061, so the file is rewritten even though the outcome is the
  // same.
  item_status::record(i, clean, at(500));
  EXPECT_NE(written(i), second) << "the clock went back";
  EXPECT_EQ(item_status::of(i)->last_pass, at(500));

  LastRun left_out = clean;
  left_out.left_out = 1;
  left_out.first_left_out = L"/src/a.txt (why)";
  // Only 5 seconds after the pass at 500, yet rewritten because the left-out count went from 0 to
  // 1; entries left out alone still leave the kind ok.
  item_status::record(i, left_out, at(505));
  EXPECT_EQ(item_status::of(i)->left_out, 1u) << "something left out is a new outcome";
  EXPECT_EQ(item_status::kind(i, item_status::of(i)), StatusKind::ok);

  // A 500-character error is stored cut down to 300 characters.
  LastRun failed{true, 3, std::wstring(500, L'x'), std::nullopt};
  item_status::record(i, failed, at(510));
  auto status = item_status::of(i);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->errors, 3u);
  EXPECT_EQ(status->first_error.size(), 300u);
  // The run at 505 had no errors, so its time stays as the last clean run.
  EXPECT_EQ(status->last_success, at(505)) << "a failed run keeps the last clean one";
  EXPECT_EQ(item_status::kind(i, status), StatusKind::errors);
}

// A long first error keeps its end, where the advice stands (the file to delete, the command to
// run): paths before it are shortened, then the middle goes.
TEST_F(StatusFileTest, ALongFirstErrorKeepsItsAdvice) {
  SyncItem const i = item();
  // The error names this very status file, as advice to delete it, so the kept end includes a full
  // path.
  std::wstring const status_file = item_status::file_path(i).wstring();
  // 120 characters of directory name make the leading path long enough that it must be shortened.
  std::wstring const deep = L"/media/me/USB/" + std::wstring(120, L'd') + L"/Fotos";
  struct Case {
    std::wstring error;
    std::wstring end;  // what must stay whole at the end
  };
  Case const cases[] = {
      {deep +
           L" is not on the drive it was on at the last pass (then mounted at /media/me/USB, "
           L"now on the file system at /); if it was moved there on purpose, delete " +
           status_file,
       L"if it was moved there on purpose, delete " + status_file},
      {std::wstring(400, L'x') + L" (pellimoravin item set Fotos KEY=VALUE mends it)",
       L"(pellimoravin item set Fotos KEY=VALUE mends it)"},
  };
  for (Case const& c : cases) {
    // Each error is longer than the limit, so shortening always takes place.
    ASSERT_GT(c.error.size(), item_status::FIRST_ERROR_LIMIT);
    item_status::record(i, LastRun{false, 1, c.error, std::nullopt}, at(2000));
    auto const status = item_status::of(i);
    ASSERT_TRUE(status);
    EXPECT_LE(status->first_error.size(), item_status::FIRST_ERROR_LIMIT);
    EXPECT_TRUE(status->first_error.ends_with(c.end))
        << Utilities::util::wstring_to_string(status->first_error);
    // The first 12 characters survive, so the error's start stays recognisable too.
    EXPECT_EQ(status->first_error.substr(0, 12), c.error.substr(0, 12));
    // Each case records into a fresh file, without the previous case's status.
    std::filesystem::remove(item_status::file_path(i));
  }
}

TEST_F(StatusFileTest, ChangedSidesHideTheOldStatus) {
  SyncItem i = item();
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1000));
  // With another target the stored sides no longer match the item, so its old status is not shown.
  i.target(L"/elsewhere/a.txt");
  EXPECT_FALSE(item_status::of(i));
  // An unreachable run against the new sides writes a file with no last_success line, inheriting
  // nothing.
  item_status::record(i, LastRun{false, 0, L"", std::nullopt}, at(1010));
  auto status = item_status::of(i);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->last_success) << "nothing carried over from the other sides";
  EXPECT_EQ(test_support::read_file(item_status::file_path(i)).find("last_success"),
            std::string::npos);
}

// The roots' volumes stay what the last run that took them found: an unreachable run, a refusal
// and a run within the minute keep them; a run that takes another one rewrites the file at once.
TEST_F(StatusFileTest, TheRootsVolumesLastUntilARunTakesOthers) {
  SyncItem const i = item();
  // Source volume first, then target volume.
  item_status::RootVolumes const card{L"dev:8:17 /media/card", L"fsid:0a /"};
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1000), card);
  // Neither this unreachable run nor the refusal below passes volumes, so the stored ones must
  // stay.
  item_status::record(i, LastRun{false, 1, L"gone", std::nullopt}, at(1010));
  KVO_Core::RefusedItem refused{i.name, L"", L"bad", L"/src/a.txt", L"/dst/a.txt"};
  refused.own_status_file = true;
  item_status::record_refused(refused, at(1020));
  auto stored = item_status::read(item_status::file_path(i));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source_volume, card.source);
  EXPECT_EQ(stored->target_volume, card.target);

  // A new source volume rewrites the file at once, 10 seconds after the refusal; the empty target
  // keeps the stored target volume.
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1030),
                      {L"dev:8:33 /media/card", L""});
  stored = item_status::read(item_status::file_path(i));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->last_pass, at(1030));
  EXPECT_EQ(stored->source_volume, L"dev:8:33 /media/card");
  EXPECT_EQ(stored->target_volume, card.target);
}

// A pass records over its one reading of the status, unless the file changed since: drives a
// person accepted while it ran stay when the pass took none.
TEST_F(StatusFileTest, ARecordOverAnEarlierReadingKeepsWhatWasWrittenSince) {
  SyncItem const i = item();
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1000), {L"uuid:1 /media/a", L""});
  // Both readings are taken before any change: unchanged is used while the file stays as read,
  // earlier after it has changed.
  item_status::Reading const unchanged = item_status::read_recorded(i);
  item_status::Reading const earlier = item_status::read_recorded(i);
  ASSERT_TRUE(earlier.status);
  // Against an unchanged reading, a clean run 10 seconds later is nothing new, so no write and the
  // pass stays at 1000.
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1010), {}, unchanged);
  EXPECT_EQ(item_status::of(i)->last_pass, at(1000)) << "nothing new within the minute";

  // Written to the file after earlier was read, standing for a drive accepted while a pass runs.
  item_status::remember_volumes(i, {L"uuid:2 /media/b", L""});
  // The file differs from the earlier reading, so the record keeps the remembered volume and the
  // last success while adding the failure.
  item_status::record(i, LastRun{false, 1, L"gone", std::nullopt}, at(1020), {}, earlier);
  auto const stored = item_status::of(i);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->source_volume, L"uuid:2 /media/b");
  EXPECT_EQ(stored->last_success, at(1000));
  EXPECT_EQ(stored->errors, 1u);
}

// A refused item keeps its last clean run and counts one error; once the configuration is mended,
// the refusal is not shown as the item's state, and its next run replaces it at once.
TEST_F(StatusFileTest, ARefusalIsRecordedAndGivesWayToTheNextRun) {
  SyncItem const i = item();
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1000));
  KVO_Core::RefusedItem refused{i.name, L"", L"\"twoWaySync\" is \"yes\"", L"/src/a.txt",
                                L"/dst/a.txt"};
  // Only with own_status_file set does a refusal write into the item's status file.
  refused.own_status_file = true;
  item_status::record_refused(refused, at(1010));
  auto const stored = item_status::read(item_status::file_path(i));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->refused);
  EXPECT_EQ(stored->errors, 1u);
  EXPECT_EQ(stored->first_error, refused.reason);
  EXPECT_EQ(stored->last_success, at(1000));
  EXPECT_EQ(item_status::kind(i, stored), StatusKind::refused);
  EXPECT_TRUE(item_status::problem(StatusKind::refused));
  // of applies the item as shown, which is usable, so the stored refusal is hidden.
  EXPECT_FALSE(item_status::of(i)) << "a usable item is not shown as refused";

  // Only 10 seconds after the refusal, yet the file is rewritten because the refusal is replaced.
  item_status::record(i, LastRun{true, 0, L"", std::nullopt}, at(1020));
  auto const after = item_status::of(i);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->refused);
  EXPECT_EQ(after->last_pass, at(1020)) << "rewritten within the minute";

  // A usable item of the same file name keeps its status file.
  refused.own_status_file = false;
  item_status::record_refused(refused, at(1100));
  EXPECT_FALSE(item_status::read(item_status::file_path(i))->refused);
}

TEST_F(StatusFileTest, FileLivesBesideTheConfiguration) {
  // The status folder sits under HOME, in the platform's application support folder.
  EXPECT_EQ(item_status::directory(),
            dir.path() / "Library/Application Support/pellimoravin/status");
  // Slashes and colons become percent escapes, and the dots of .. are escaped as well, so the name
  // cannot name the parent folder.
  EXPECT_EQ(item_status::file_path(L"a/b:c").filename(), "a%2Fb%3Ac.status");
  EXPECT_EQ(item_status::file_path(L"..").filename(), "%2E%2E.status");
}

TEST_F(StatusFileTest, KindsAndSentences) {
  namespace tr = Utilities::translation;
  // English translations are loaded so the sentences below can be compared as text.
  tr::init_locale({});
  tr::init(tr::locale_dir());
  tr::set_language("en");
  // Other tests of this program expect untranslated message ids in the log.
  struct Unbind {
    // Runs when the test ends, however it ends, pointing translation at a folder holding no
    // catalogues.
    ~Unbind() { Utilities::translation::init(std::filesystem::path("/nonexistent-catalogues")); }
  } unbind;
  SyncItem i = item();
  auto const now = at(1'000'000);
  ItemStatus s{L"/src/a.txt", L"/dst/a.txt", now - 60s, std::nullopt, true, 0, L""};
  EXPECT_EQ(item_status::kind(i, std::nullopt), StatusKind::never);
  EXPECT_EQ(item_status::kind(i, s), StatusKind::ok);
  EXPECT_FALSE(item_status::problem(StatusKind::ok));
  EXPECT_TRUE(item_status::problem(StatusKind::unreachable));
  EXPECT_EQ(item_status::text(i, s, now), L"Synchronised 1 minute ago.");
  s.last_pass = now - 3600s;
  EXPECT_EQ(item_status::text(i, s, now), L"Synchronised 1 hour ago.");
  s.left_out = 2;
  s.first_left_out = L"/src/p (a device, pipe or socket, not copied)";
  EXPECT_EQ(item_status::text(i, s, now),
            L"Synchronised 1 hour ago, 2 entries left out, the first: /src/p (a device, pipe or "
            L"socket, not copied)");
  s.errors = 1;
  s.first_error = L"boom";
  s.left_out = 1;
  EXPECT_EQ(item_status::text(i, s, now),
            L"1 error, no clean run yet. First error: boom; 1 entry left out: /src/p (a device, "
            L"pipe or socket, not copied)");
  s.left_out = 0;
  EXPECT_EQ(item_status::text(i, s, now), L"1 error, no clean run yet. First error: boom");
  s.errors = 3;
  s.first_error = L"boom";
  EXPECT_EQ(item_status::text(i, s, now), L"3 errors, no clean run yet. First error: boom");
  // 172799 seconds is one second short of 48 hours, shown as 47 hours; 172800 below is exactly 2
  // days.
  s.last_success = now - 172799s;
  EXPECT_EQ(item_status::text(i, s, now),
            L"3 errors; last clean run 47 hours ago. First error: boom");
  s.reachable = false;
  s.last_success = now - 172800s;
  EXPECT_EQ(item_status::kind(i, s), StatusKind::unreachable);
  EXPECT_EQ(item_status::text(i, s, now), L"Not reachable; last clean run 2 days ago.");
  // A last success after now, as from a clock set back, reads as just now.
  s.last_success = now + 10s;
  EXPECT_EQ(item_status::text(i, s, now), L"Not reachable; last clean run just now.");
  // A disabled item counts as inactive even though it is unreachable.
  i.flags.enabled = false;
  EXPECT_EQ(item_status::kind(i, s), StatusKind::inactive);
}

}  // namespace
