// What a killed pass left on an SFTP server, cleared by the next pass through the loopback sshd
// as its staging record names it: an old file moved aside takes its name back while the name is
// missing and goes once the name is taken; an unconfirmed open's empty file goes even when it
// appears after a pass found nothing; files of those shapes that the record does not name stay,
// and so does all that the record names outside the item.
#include <map>
#include <set>
#include <string>

#include "../remote/remote_fixture.h"
#include "core/sync/state/StagingLeftovers.h"
#include "engine_fixture.h"
#include "utilities/StagingRecord.h"

namespace {

using namespace remote_test;
using Utilities::staging::Entry;
using Utilities::staging::Kind;
using Utilities::staging::Record;

class RemoteLeftovers : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    add(key_account("nas"));
    fs::create_directories(server_side);
  }
  std::wstring at(std::string const& name) const { return remote("nas", server_side / name); }
  void note(std::vector<Entry> const& entries) {
    Record record(record_file);
    for (Entry const& entry : entries) ASSERT_TRUE(record.note(entry));
  }
  // One pass's clean-up, for an item whose side is `root` on nas.
  void clear(fs::path const& root) {
    Record record(record_file);
    KVO_Core::clear_staging_leftovers(record, {{remote("nas", root), true, false}});
  }
  void clear() { clear(server_side); }

  fs::path const server_side = data.path() / "server";
  fs::path const record_file = data.path() / "item.staging";
};

TEST_F(RemoteLeftovers, AnOldFileMovedAsideIsPutBackWhileItsNameIsMissing) {
  // As a kill leaves it: x between the two renames, y after the second one.
  test_support::write_file(server_side / "x.old0.kvo-part", "old x");
  test_support::write_file(server_side / "y.old2.kvo-part", "old y");
  test_support::write_file(server_side / "y", "new y");
  test_support::write_file(server_side / "u.old0.kvo-part", "a user's");
  note({{Kind::Aside, at("x.old0.kvo-part"), {}},
        {Kind::Aside, at("y.old2.kvo-part"), {}},
        {Kind::Aside, at("gone.old0.kvo-part"), {}}});
  clear();
  EXPECT_EQ(test_support::read_file(server_side / "x"), "old x");
  EXPECT_EQ(test_support::read_file(server_side / "y"), "new y");
  EXPECT_EQ(test_support::read_file(server_side / "u.old0.kvo-part"), "a user's");
  EXPECT_EQ(names_in(server_side), (std::set<std::string>{"u.old0.kvo-part", "x", "y"}));
  EXPECT_FALSE(fs::exists(record_file)) << "every entry was settled";
}

// An open whose answer was lost may be carried out by a halted server once it runs again, after
// the next pass found nothing there: the entry stays for later passes, which remove the empty
// file it makes; a file with content is never taken for it.
TEST_F(RemoteLeftovers, AnUnconfirmedOpenIsLookedForAgainAfterAPassFoundNothing) {
  note({{Kind::Opening, at("late.kvo-part"), {}}, {Kind::Opening, at("users.kvo-part"), {}}});
  clear();
  EXPECT_TRUE(fs::exists(record_file)) << "the entries that found nothing stay noted";
  test_support::write_file(server_side / "late.kvo-part", "");
  test_support::write_file(server_side / "users.kvo-part", "a user's");
  clear();
  EXPECT_EQ(names_in(server_side), std::set<std::string>{"users.kvo-part"});
  EXPECT_EQ(test_support::read_file(server_side / "users.kvo-part"), "a user's");
  EXPECT_FALSE(fs::exists(record_file)) << "every entry was settled";
}

// A record that names remote files outside the item's folder, in another account, through "..",
// or without a staging name: each entry is dropped with a Warning and nothing on the server moves.
TEST_F(RemoteLeftovers, EntriesOutsideTheItemsFolderOrAccountTouchNothing) {
  add(key_account("other"));
  fs::path const item = server_side / "backup";
  std::map<std::string, std::string> const files{{"Photos/wedding.jpg", "the only copy"},
                                                 {"Photos/wedding.jpg.kvo-part", "a user's"},
                                                 {"Photos/z.old0.kvo-part", "a user's, set aside"},
                                                 {"backup/keep.txt", "kept"},
                                                 {"backup/x.kvo-part", "another account's"},
                                                 {"backup/ours.kvo-part", "half"}};
  for (auto const& [name, content] : files) test_support::write_file(server_side / name, content);
  auto const nas = [&](std::string const& name) { return remote("nas", server_side / name); };
  std::vector<Entry> const foreign{
      {Kind::Remote, nas("Photos/wedding.jpg"), {}},
      {Kind::Remote, nas("Photos/wedding.jpg.kvo-part"), {}},
      {Kind::Aside, nas("Photos/z.old0.kvo-part"), {}},
      {Kind::Remote, nas("backup/../Photos/wedding.jpg.kvo-part"), {}},
      {Kind::Remote, nas("backup/keep.txt"), {}},
      {Kind::Remote, nas("backup.kvo-part"), {}},
      {Kind::Remote, remote("other", item / "x.kvo-part"), {}},
      {Kind::Upload, nas("Photos/wedding.jpg"), "upload-1"},
      {Kind::Starting, remote("other", item / "keep.txt"), {}},
  };
  std::vector<Entry> noted = foreign;
  noted.push_back({Kind::Remote, nas("backup/ours.kvo-part"), {}});
  note(noted);
  engine_test::LogLines log;
  clear(item);
  for (auto const& [name, content] : files) {
    if (name != "backup/ours.kvo-part") {
      EXPECT_EQ(test_support::read_file(server_side / name), content) << name;
    }
  }
  EXPECT_FALSE(fs::exists(item / "ours.kvo-part"));
  std::multiset<std::string> warned;
  for (Utilities::LogMessage const& line : log.take())
    if (line.level == Utilities::LogLevel::Warning) warned.insert(line.text);
  std::multiset<std::string> expected;
  for (Entry const& entry : foreign)
    expected.insert("staging_entry_not_ours" + Utilities::util::wstring_to_string(entry.path));
  EXPECT_EQ(warned, expected);
  EXPECT_FALSE(fs::exists(record_file)) << "dropped, not kept";
}

// A side in the account's home folder ("nas:" and relative paths) has its own entries acted on;
// one that names a rooted path is not below it.
TEST_F(RemoteLeftovers, AHomeFolderSideActsOnItsRelativeEntriesOnly) {
  std::wstring const absolute = remote("nas", server_side / "x.kvo-part");
  note({{Kind::Remote, L"nas:pelli-no-such-folder/x.kvo-part", {}}, {Kind::Remote, absolute, {}}});
  engine_test::LogLines log;
  {
    Record record(record_file);
    KVO_Core::clear_staging_leftovers(record, {{L"nas:", true, false}});
  }
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "staging_entry_not_ours"), 1u);
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, Utilities::util::wstring_to_string(absolute)),
            1u);
  EXPECT_FALSE(fs::exists(record_file));
}

}  // namespace
