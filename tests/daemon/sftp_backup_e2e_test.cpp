// The real service backing up an SFTP folder on the loopback sshd to a local folder: the tree
// arrives, a second pass copies nothing, edits and deletions on the server follow, a server that
// cannot be used (an SFTP or a web-store account) is recorded as unreachable with its reason, and a
// folder that cannot be listed deletes nothing locally.
#include <sys/stat.h>

#include "sftp_service_fixture.h"
#include "support/short_stalls.h"

namespace {

using namespace service_test;
using test_support::SftpServer;

using SftpBackup = SftpService;

TEST_F(SftpBackup, ARemoteTreeIsBackedUpAndFollowsTheServer) {
  fs::path const src = remote_root() / "src";
  test_support::write_file(src / "a.txt", "alpha");
  test_support::write_file(src / "sub/b.txt", "beta");
  write_large_file(src / "sub/big.bin", 3);
  fs::path const dst = files / "dst" / "pull";
  Item item = tree_item("pull", "nas:" + src.string(), dst, false, R"(, "syncDeletions": "true")");
  write_config(config_with_accounts({item}, {key_account("nas")}));
  start();
  ASSERT_TRUE(eventually([&] { return tree_of(dst) == tree_of(src); }, 30s)) << log();
  EXPECT_TRUE(eventually([&] { return status_of("pull")["reachable"] == "1"; })) << log();
  std::size_t const copies = log_count("\tCopied");
  EXPECT_EQ(copies, 3u) << log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(log_count("\tCopied"), copies) << "a second pass copied again\n" << log();

  test_support::write_file(src / "a.txt", "alpha, edited");
  fs::last_write_time(src / "a.txt", fs::last_write_time(src / "a.txt") + 10s);
  fs::remove(src / "sub/b.txt");
  EXPECT_TRUE(eventually([&] { return tree_of(dst) == tree_of(src); }, 30s)) << log();
  EXPECT_EQ(status_of("pull")["errors"], "0") << log();
  EXPECT_TRUE(fs::exists(home.path() / ".ssh/known_hosts"));
  EXPECT_EQ(terminate(), 0);
}

// The Warning and the status name the reason; a host name the resolver does not know is named
// as such, whether an SFTP or a web-store account asks, apart from a server that is there and
// refuses the connection.
TEST_F(SftpBackup, AServerThatCannotBeUsedIsRecordedAsUnreachableWithItsReason) {
  test_support::ShortStalls stalls;  // the silent listener is given up sooner
  test_support::SilentListener silent;
  std::uint16_t const closed = test_support::closed_port();
  fs::path const src = remote_root() / "src";
  test_support::write_file(src / "a.txt", "alpha");
  test_support::open_for_everyone(remote_root(), src);

  struct Case {
    Account account;
    std::string log_text;
    std::string reason;      // as the Warning and the status give it
    bool on_target = false;  // the account holds the item's target instead of its source
  };
  Account changed = key_account("changed");
  changed.host_key = SftpServer(server_dir.path() / "other").host_key();
  Account wrong_password = key_account("password");
  wrong_password.user = SftpServer::password_user();
  wrong_password.key_file.clear();
  wrong_password.password = "wrong";
  Account unresolvable = key_account("unresolvable");
  unresolvable.host = "no-such-host.invalid";
  Account refused = key_account("refused");
  refused.port = closed;
  Account quiet = key_account("silent");
  quiet.port = silent.port();
  Account web_unresolvable;
  web_unresolvable.name = "webnohost";
  web_unresolvable.url = "https://nas.invalid/dav";
  Account web_refused;
  web_refused.name = "webrefused";
  web_refused.url = "https://127.0.0.1:" + std::to_string(closed) + "/dav";
  Account web_target = web_unresolvable;
  web_target.name = "webtarget";
  Account s3_unresolvable;
  s3_unresolvable.name = "s3nohost";
  s3_unresolvable.url = "https://nas.invalid";
  s3_unresolvable.s3 = true;
  Account s3_target = s3_unresolvable;
  s3_target.name = "s3target";
  std::vector<Case> const cases = {
      {changed, "The server's host key is not trusted", "The server is not trusted"},
      {wrong_password, "Login refused: ",
       "Authentication failed for account password. If its password changed, set it anew with: "
       "pellimoravin account set password --password"},
      {unresolvable, "No connection to the server: ", "host not found: no-such-host.invalid"},
      {refused, "No connection to the server: ", "The connection to the server failed"},
      {quiet, "No connection to the server: ", "The connection timed out"},
      {web_unresolvable, "Could not resolve host: nas.invalid", "host not found: nas.invalid"},
      {web_refused, "Failed to connect to 127.0.0.1 port " + std::to_string(closed),
       "The connection to the server failed"},
      {web_target,
       "Warning\tWebDAV account webtarget: webtarget:" + src.string() +
           ": Could not resolve host: nas.invalid",
       "host not found: nas.invalid", true},
      {s3_unresolvable, "Could not resolve host: nas.invalid", "host not found: nas.invalid"},
      {s3_target,
       "Warning\tS3 account s3target: s3target:" + src.string() +
           ": Could not resolve host: nas.invalid",
       "host not found: nas.invalid", true},
  };
  std::vector<Item> items;
  std::vector<Account> accounts;
  for (Case const& c : cases) {
    fs::path const remote = c.account.name + ":" + src.string();
    fs::path const local = files / "dst" / c.account.name;
    if (c.on_target) test_support::write_file(local / "b.txt", "beta");
    items.push_back(c.on_target ? tree_item(c.account.name, local, remote)
                                : tree_item(c.account.name, remote, local));
    accounts.push_back(c.account);
  }
  write_config(config_with_accounts(items, accounts));
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case const& c = cases[i];
    SCOPED_TRACE(c.account.name);
    EXPECT_TRUE(eventually([&] { return fs::exists(status_file(c.account.name)); }, 60s)) << log();
    auto status = status_of(c.account.name);
    if (c.on_target) {
      // A store that makes no connection before its first request fails in the pass.
      EXPECT_EQ(status["first_error"],
                "Remote target folder cannot be created: " + items[i].target.string() + " (" +
                    c.reason + ") - the remaining files were skipped.");
      continue;
    }
    EXPECT_EQ(status["reachable"], "0");
    if (c.account.name == "changed") {
      // A key that changed is an error whose line tells the new key and the way to trust it.
      EXPECT_NE(status["first_error"].find("now offers the key with fingerprint SHA256:"),
                std::string::npos)
          << status["first_error"];
      EXPECT_NE(status["first_error"].find("pellimoravin host-key changed --pin"),
                std::string::npos)
          << status["first_error"];
      EXPECT_NE(status["errors"], "0");
      EXPECT_FALSE(fs::exists(files / "dst" / c.account.name / "a.txt"));
      continue;
    }
    std::string const text = "Source or target not reachable: " + items[i].source.string() +
                             " -> " + items[i].target.string() + " (" + c.reason + ")";
    // A refused login's own text says what to do: the status keeps it whole.
    EXPECT_EQ(status["first_error"], c.account.name == "password" ? c.reason : text);
    EXPECT_EQ(log_count("Warning\t" + text + "\n"), 1u) << log();
    EXPECT_FALSE(fs::exists(files / "dst" / c.account.name / "a.txt"));
  }
  for (Case const& c : cases) EXPECT_GE(log_count(c.log_text), 1u) << c.log_text << "\n" << log();
  EXPECT_GE(log_count("The server's host key has changed"), 1u) << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(SftpBackup, AFolderThatCannotBeListedDeletesNothingLocally) {
  fs::path const src = remote_root() / "src";
  test_support::write_file(src / "a.txt", "alpha");
  test_support::write_file(src / "sub/b.txt", "beta");
  test_support::open_for_everyone(remote_root(), src);
  test_support::open_for_everyone(remote_root(), src / "sub");
  Account account = key_account("nas");
  account.user = SftpServer::password_user();
  account.key_file.clear();
  account.password = SftpServer::password();
  fs::path const dst = files / "dst" / "pull";
  Item item = tree_item("pull", "nas:" + src.string(), dst, false, R"(, "syncDeletions": "true")");
  write_config(config_with_accounts({item}, {account}));
  start();
  ASSERT_TRUE(eventually([&] { return tree_of(dst) == tree_of(src); }, 30s)) << log();
  ASSERT_EQ(::chmod((src / "sub").c_str(), 0700), 0);
  test_support::write_file(src / "c.txt", "gamma");
  EXPECT_TRUE(eventually([&] { return fs::exists(dst / "c.txt"); }, 30s)) << log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(test_support::read_file(dst / "sub/b.txt"), "beta") << log();
  EXPECT_GE(log_count("Remote folder cannot be opened"), 1u) << log();
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
