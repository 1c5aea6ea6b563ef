// The state file: a round trip of awkward keys, format versions and escapes, and a failed write
// that leaves the old file alone.
#include "core/sync/state/SyncStateFile.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "support/scoped_mount.h"

namespace {

using namespace engine_test;
using KVO_Core::FileState;
using KVO_Core::SyncState;

TEST(StateFile, RoundTripKeepsKeysRootsTimesAndLinks) {
  test_support::TempDir dir;
  fs::path const file = dir / "state/item.tsv";
  std::wstring const source = L"/src\twith\\odd\nroot";
  // The roots and keys carry tab, newline, carriage return and backslash, which the tab-separated
  // line format must escape. The first size is the largest 64-bit unsigned value, and one time is
  // negative, so neither field may be narrowed or clamped.
  SyncState state(source, L"/dst\r",
                  {{L"a\tb", FileState{18446744073709551615ull, at(-5.5), at(7.25), std::nullopt}},
                   {L"line\nfeed\rreturn\\back\\", FileState{0, at(0), at(1), std::nullopt}},
                   {L"\\n literally", FileState{3, at(1e9), at(-1e9), std::nullopt}},
                   {L"dir/link", FileState{0, {}, {}, std::wstring(L"../x\ty")}}});
  // A successful write leaves no item.tsv.tmp beside the file. Because an entry carries a link
  // target, the 26-byte header, newline included, names version 2.
  ASSERT_TRUE(KVO_Core::write_sync_state(file, state));
  EXPECT_FALSE(fs::exists(dir / "state/item.tsv.tmp"));
  EXPECT_EQ(test_support::read_file(file).substr(0, 26), "pellimoravin-sync-state 2\n");

  // Read back with the same source and target roots the state was made with.
  auto const read = KVO_Core::read_sync_state(file, source, L"/dst\r");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->entries.size(), state.entries.size());
  for (auto const& [key, entry] : state.entries) {
    FileState const* back = read->find(key);
    ASSERT_NE(back, nullptr) << Utilities::util::wstring_to_string(key);
    EXPECT_EQ(back->size, entry.size);
    EXPECT_EQ(back->source_time, entry.source_time);
    EXPECT_EQ(back->target_time, entry.target_time);
    EXPECT_EQ(back->link_target, entry.link_target);
  }
  // A state just read counts as unchanged, so a pass that alters nothing has no cause to write it
  // again.
  EXPECT_FALSE(read->changed);
  // Exactly one entry has size 3, and it is the key whose text is a backslash and an n, not a
  // newline.
  ASSERT_EQ(std::ranges::distance(read->with_size(3, true)), 1u);
  EXPECT_EQ(*read->with_size(3, true).begin()->key, L"\\n literally");
}

// The header names the lowest version that holds what the state contains: 1 for plain entries, 2
// once there is a link entry, 3 once there are folders.
TEST(StateFile, VersionFollowsTheLinkEntriesAndTheFolders) {
  SyncState state(L"/s", L"/t", {{L"l", FileState{0, {}, {}, std::wstring(L"x")}}});
  EXPECT_EQ(KVO_Core::sync_state_text(state).substr(0, 25), "pellimoravin-sync-state 2");
  state.met_folder(L"dir\tname\n");
  // A link line is "link", the target, then the key. A folder line is "dir" and the escaped name,
  // so the tab becomes \t and the newline \n.
  EXPECT_EQ(KVO_Core::sync_state_text(state),
            "pellimoravin-sync-state 3\nsource\t/s\ntarget\t/t\nlink\tx\tl\n"
            "dir\tdir\\tname\\n\n");
  test_support::TempDir dir;
  ASSERT_TRUE(KVO_Core::write_sync_state(dir / "s.tsv", state));
  auto const read = KVO_Core::read_sync_state(dir / "s.tsv", L"/s", L"/t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->folders, state.folders);
  EXPECT_EQ(read->entries.size(), 1u);
  state.folders.clear();
  // Once the folders and the only link entry are gone, the version falls back to 1.
  state.forget(L"l");
  EXPECT_EQ(KVO_Core::sync_state_text(state),
            "pellimoravin-sync-state 1\nsource\t/s\ntarget\t/t\n");
}

// Records of sent files come after everything an older reader knows, under a version of their
// own: such a reader refuses the file whole instead of taking a record for a damaged entry.
TEST(StateFile, SentFilesRoundTripUnderTheirOwnVersion) {
  SyncState state(L"/s", L"acct:/t", {{L"a", FileState{1, at(0), at(1), std::nullopt}}});
  state.met_folder(L"d");
  state.sent.remember(L"d/x\ty", KVO_Core::SentFile{5, at(-1.5), 7, at(100)});
  state.sent.remember(L"z", KVO_Core::SentFile{0, at(-2e9), 0, at(3)});
  std::string const text = KVO_Core::sync_state_text(state);
  EXPECT_EQ(text.substr(0, 26), "pellimoravin-sync-state 4\n");
  // The sent line follows the dir line. Its first time, at(-1.5), is written as whole nanoseconds:
  // (T0 - 2) seconds plus half a second.
  EXPECT_NE(text.find("\ndir\td\nsent\t5\t" + std::to_string((T0 - 2) * 1000000000ll + 500000000) +
                      "\t7\t"),
            std::string::npos)
      << text;
  test_support::TempDir dir;
  ASSERT_TRUE(KVO_Core::write_sync_state(dir / "s.tsv", state));
  auto const read = KVO_Core::read_sync_state(dir / "s.tsv", L"/s", L"acct:/t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->sent.records(), state.sent.records());
  EXPECT_FALSE(read->sent.changed);
  EXPECT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->folders, state.folders);
  state.sent.forget(L"d/x\ty");
  state.sent.forget(L"z");
  // With the sent records forgotten, the folder alone keeps the version at 3.
  EXPECT_EQ(KVO_Core::sync_state_text(state).substr(0, 26), "pellimoravin-sync-state 3\n");
}

TEST(StateFile, UnescapeKeepsUnknownEscapesAndAFinalBackslash) {
  // An unknown escape such as \q yields its bare letter, and a lone final backslash is kept.
  // Escaping and then unescaping returns text that already holds backslashes unchanged.
  EXPECT_EQ(KVO_Core::unescape_state_field(L"a\\qb\\"), L"aqb\\");
  EXPECT_EQ(KVO_Core::unescape_state_field(KVO_Core::escape_state_field(L"\\t\t\\")), L"\\t\t\\");
}

// The key k appears twice, with sizes 1 and then 2. Key a comes after the first k line.
TEST(StateFile, LaterLineOfTheSameKeyWins) {
  test_support::TempDir dir;
  test_support::write_file(dir / "s.tsv",
                           "pellimoravin-sync-state 1\nsource\t/s\ntarget\t/t\n1\t0\t0\tk\n"
                           "5\t0\t0\ta\n2\t0\t0\tk\n");
  auto const read = KVO_Core::read_sync_state(dir / "s.tsv", L"/s", L"/t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->find(L"k")->size, 2u);
  // A line out of key order (an edited file) is read all the same.
  ASSERT_TRUE(read->find(L"a"));
  EXPECT_EQ(read->find(L"a")->size, 5u);
  // Entries are held in key order whatever the order of the file, so a comes first.
  EXPECT_EQ(read->entries.begin()->first, L"a");
}

// A file that is not whole, or not as written, is not read at all: one Warning naming the file,
// no state. Bytes that are not UTF-8 would read as U+FFFD and could stand for another file.
TEST(StateFile, AFileNotAsWrittenIsNotRead) {
  std::string const head = "pellimoravin-sync-state 1\nsource\t/s\ntarget\t/t\n";
  struct Case {
    char const* what;
    std::string text;
  } const cases[] = {
      {"CRLF line ends", "pellimoravin-sync-state 1\r\nsource\t/s\r\ntarget\t/t\r\n"},
      {"cut short", head + "1\t0\t0\tk"},
      {"header incomplete", "pellimoravin-sync-state 1\nsource\t/s\n"},
      {"empty", ""},
      {"not a number", head + "x\t0\t0\tk\n"},
      {"too few fields", head + "1\t0\tk\n"},
      {"sent record without the target's time", head + "sent\t1\t0\t1\tk\n"},
      {"sent record with a negative size", head + "sent\t-1\t0\t1\t0\tk\n"},
      {"newer version", "pellimoravin-sync-state 9\nsource\t/s\ntarget\t/t\n"},
      {"line 5 is not UTF-8", head + "2\t0\t0\t\xc3\xa9\n1\t0\t0\tk\xe2\n"},
      {"line 4 is not UTF-8", head + "1\t0\t0\t\xed\xa0\x80\n"},  // a surrogate
      {"line 3 is not UTF-8", "pellimoravin-sync-state 1\nsource\t/s\ntarget\t/t\xff\n"},
  };
  // Every case yields no state. It logs one Warning saying the state is not readable and one
  // naming the file.
  for (Case const& c : cases) {
    test_support::TempDir dir;
    test_support::write_file(dir / "s.tsv", c.text);
    LogLines log;
    EXPECT_FALSE(KVO_Core::read_sync_state(dir / "s.tsv", L"/s", L"/t")) << c.what;
    EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "sync_state_not_readable"), 1u) << c.what;
    EXPECT_EQ(log.count(Utilities::LogLevel::Warning, (dir / "s.tsv").string()), 1u) << c.what;
    if (std::string_view(c.what).ends_with("UTF-8")) {
      EXPECT_EQ(log.count(Utilities::LogLevel::Warning, c.what), 1u) << c.what;
    }
  }
  // A name in UTF-8, U+FFFD itself among them, is read as it stands.
  test_support::TempDir dir;
  // The key k is followed by the UTF-8 bytes of U+FFFD itself, which must not be mistaken for a
  // decoding failure.
  test_support::write_file(dir / "s.tsv", head + "1\t0\t0\tk\xef\xbf\xbd\n2\t0\t0\t\xc3\xa9\n");
  LogLines log;
  auto const read = KVO_Core::read_sync_state(dir / "s.tsv", L"/s", L"/t");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->entries.size(), 2u);
  EXPECT_TRUE(read->find(L"k\ufffd"));
  EXPECT_TRUE(read->find(L"\u00e9"));
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning), 0u);
}

TEST(StateFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  test_support::TempDir dir;
  // A small tmpfs that can be remounted read-only makes the second write fail without any other
  // change to the folder.
  test_support::ScopedTmpfs mount(dir / "vol", "size=64k");
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  fs::path const file = dir / "vol/s.tsv";
  SyncState const state(L"/s", L"/t", {{L"k", FileState{1, {}, {}, std::nullopt}}});
  ASSERT_TRUE(KVO_Core::write_sync_state(file, state));
  std::string const old = test_support::read_file(file);
  // A folder that takes no new file makes the write fail.
  ASSERT_TRUE(mount.remount("ro"));
  LogLines log;
  // The failed write returns false and logs one Error. The old bytes stay as they were.
  EXPECT_FALSE(KVO_Core::write_sync_state(file, SyncState(L"/s", L"/t")));
  EXPECT_EQ(test_support::read_file(file), old);
  EXPECT_EQ(log.count(Utilities::LogLevel::Error, "sync_state_not_writable"), 1u);
  ASSERT_TRUE(mount.remount("rw"));
  std::vector<std::string> names;
  for (auto const& entry : fs::directory_iterator(dir / "vol"))
    names.push_back(entry.path().filename().string());
  // After the mount is writable again, the folder holds only the state file, with no temporary
  // left from the failed write.
  EXPECT_EQ(names, std::vector<std::string>{"s.tsv"});
}

TEST(StateFile, ReplacedFileKeepsItsModeAndANewOneIsPrivate) {
  test_support::TempDir dir;
  fs::path const file = dir / "s.tsv";
  // A state file written where none existed gets owner read and write only.
  ASSERT_TRUE(KVO_Core::write_sync_state(file, SyncState(L"/s", L"/t")));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Replacing a file whose mode was widened to group read keeps that mode rather than resetting it
  // to the private default.
  ASSERT_TRUE(KVO_Core::write_sync_state(file, SyncState(L"/s", L"/t")));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
