// What a killed pass left on an SFTP server, cleared by the next pass through the loopback sshd
// as its staging record names it: an old file moved aside takes its name back while the name is
// missing and goes once the name is taken; an unconfirmed open's empty file goes even when it
// appears after a pass found nothing; files of those shapes that the record does not name stay.
#include <set>
#include <string>

#include "../remote/remote_fixture.h"
#include "core/sync/state/StagingLeftovers.h"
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
  // One pass's clean-up.
  void clear() {
    Record record(record_file);
    KVO_Core::clear_staging_leftovers(record);
  }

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

}  // namespace
