// The real service with an SFTP folder on the loopback sshd: a backslash is a character of a
// name on both sides, so a server's file named with one is listed, synced and never taken for
// new and overwritten or removed; an upload whose staged copy fails its check leaves the server's
// file as it was; entries a listing cannot use get one line each, with their folder.
#include "sftp_service_fixture.h"

namespace {

using namespace service_test;

class SftpNames : public SftpService {
 protected:
  fs::path local() const { return files / "local"; }
  fs::path dst() const { return remote_root() / "dst"; }
  std::string target() const { return "nas:" + dst().string(); }

  // The account "nas" through the shim in `mode`.
  Account through_shim(std::string const& mode) const {
    server.set_shim_mode(mode);
    Account shim = key_account("nas");
    shim.port = server.shim_port();
    return shim;
  }

  // Whether a file below root holds exactly `content`.
  static bool holds(fs::path const& root, std::string const& content) {
    for (auto const& [name, held] : tree_of(root))
      if (held == content) return true;
    return false;
  }
};

TEST_F(SftpNames, NamesWithABackslashAreTheSameNameOnBothSides) {
  test_support::write_file(local() / "mine\\a.txt", "mine");
  test_support::write_file(local() / "same\\name.txt", "local version");
  test_support::write_file(dst() / "theirs\\b.txt", "theirs");
  test_support::write_file(dst() / "same\\name.txt", "server version");
  Item item = tree_item("both", local(), target(), true, R"(, "syncDeletions": "true")");
  write_config(config_with_accounts({item}, {key_account("nas")}));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local() / "theirs\\b.txt"); }, 30s)) << log();
  ASSERT_TRUE(eventually([&] { return fs::exists(dst() / "mine\\a.txt"); }, 30s)) << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  EXPECT_EQ(test_support::read_file(local() / "theirs\\b.txt"), "theirs");
  EXPECT_EQ(test_support::read_file(dst() / "mine\\a.txt"), "mine");
  // No folder was made of a name's first half, and neither version of the shared name is lost.
  EXPECT_FALSE(fs::exists(dst() / "mine")) << log();
  EXPECT_TRUE(fs::exists(dst() / "same\\name.txt")) << log();
  EXPECT_TRUE(holds(dst(), "server version") || holds(local(), "server version")) << log();
  EXPECT_TRUE(holds(dst(), "local version") || holds(local(), "local version")) << log();
  EXPECT_FALSE(staging_left(dst()));
  EXPECT_EQ(terminate(), 0);
}

TEST_F(SftpNames, AFailedCheckAfterAnUploadLeavesTheDestination) {
  // The server's stat answers one byte too many: every upload's check fails.
  Account const shim = through_shim("bigstat");
  test_support::write_file(local() / "keep.txt", "new content");
  test_support::write_file(dst() / "keep.txt", "old");
  fs::last_write_time(dst() / "keep.txt", fs::last_write_time(local() / "keep.txt") - 60s);
  write_config(config_with_accounts({tree_item("push", local(), target())}, {shim}));
  start();
  ASSERT_TRUE(eventually(
      [&] { return status_of("push")["errors"] != "" && status_of("push")["errors"] != "0"; }, 30s))
      << log();
  std::this_thread::sleep_for(3s);  // a few passes more
  // The staged copy failed its check before it took the name: the server's file is as it was.
  EXPECT_EQ(test_support::read_file(dst() / "keep.txt"), "old") << log();
  EXPECT_GT(log_count("the copy does not match its source"), 0u) << log();
  // Once the service has ended: while it runs, a pass may be sending the file again.
  EXPECT_EQ(terminate(), 0);
  EXPECT_FALSE(staging_left(dst()));
}

TEST_F(SftpNames, UnusableEntriesGetOneLineEachWithTheirFolder) {
  Account const shim = through_shim("hostile");
  for (char const* name : {"hostile-dot", "hostile-dotdot", "hostile-empty", "hostile-slash"})
    test_support::write_file(dst() / name, "x");
  test_support::write_file(dst() / "fine.txt", "fine");
  fs::create_directories(local());
  Item item = tree_item("both", local(), target(), true);
  write_config(config_with_accounts({item}, {shim}));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local() / "fine.txt"); }, 30s)) << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  std::string const skipped = "Listed entry with an unusable name skipped in " + target();
  EXPECT_EQ(log_count(skipped + " - a/b"), 1u) << log();
  EXPECT_EQ(log_count(skipped + " - \n"), 1u) << log();
  EXPECT_EQ(log_count("Listed entry with an unusable name"), 2u) << log();
  EXPECT_EQ(tree_of(local()), (std::map<std::string, std::string>{{"fine.txt", "fine"}}));
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
