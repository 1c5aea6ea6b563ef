// Changing an account with the command, and the one login that account add and account set try
// before they save: against the tests' own SFTP, WebDAV and S3 servers, with an item that uses
// the account and that the service then runs with the changed one.
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"
#include "support/s3_server.h"
#include "support/sftp_server.h"
#include "support/webdav_server.h"

namespace {

using namespace frontend_test;

class AccountSet : public FrontEnd {
 protected:
  // One kind of account as a new user sets it up on a server.
  struct Login {
    std::vector<std::string> add;   // account add's words up to the secret
    std::string right, wrong;       // secrets the server takes and refuses
    std::string refusal;            // part of the failed check's reason
    std::string target;             // the item's target on the account
    std::function<bool()> arrived;  // the item's file is on the server
  };

  // The service's own log lines at a level (the command's lines carry another origin).
  std::vector<std::string> service_lines_at(std::string const& level) const {
    std::vector<std::string> found;
    for (std::string const& line : lines_at(level))
      if (line.find(" D " + level + "\t") != std::string::npos) found.push_back(line);
    return found;
  }

  // A wrong secret is refused by add's check and saved with --no-check; the item then using the
  // account keeps it from removal; set --password is refused with a wrong secret and saves the
  // right one, which the service then reads back and runs the item with, without a warning.
  void check_login_flow(Login const& login) {
    std::string const name = login.add[3];
    std::string const untouched = test_support::read_file(config_file());
    Outcome const refused = cli(login.add, login.wrong + "\n");
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("The login to " + name + " failed: "), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(login.refusal), std::string::npos) << refused.err;
    EXPECT_EQ(test_support::read_file(config_file()), untouched);

    std::vector<std::string> unchecked = login.add;
    unchecked.push_back("--no-check");
    Outcome const saved = cli(unchecked, login.wrong + "\n");
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err;
    EXPECT_EQ(saved.out.find("login"), std::string::npos) << saved.out;
    configure_upload(login.target);

    Outcome const in_use = cli({"account", "remove", name});
    EXPECT_EQ(in_use.status, 1);
    EXPECT_NE(in_use.err.find("used by the sync items up;"), std::string::npos) << in_use.err;

    std::string const before = test_support::read_file(config_file());
    Outcome const wrong = cli({"account", "set", name, "--password"}, login.wrong + "x\n");
    EXPECT_EQ(wrong.status, 1) << wrong.out << wrong.err;
    EXPECT_NE(wrong.err.find("The login to " + name + " failed: "), std::string::npos) << wrong.err;
    EXPECT_EQ(test_support::read_file(config_file()), before);

    Outcome const right = cli({"account", "set", name, "--password"}, login.right + "\n");
    ASSERT_EQ(right.status, 0) << right.out << right.err;
    EXPECT_NE(right.out.find("The login to " + name + " worked.\nAccount " + name + " changed."),
              std::string::npos)
        << right.out;
    EXPECT_EQ(test_support::read_file(config_file()).find(login.right), std::string::npos)
        << "the secret is stored encrypted";

    start();
    EXPECT_TRUE(eventually(login.arrived, 30s)) << log();
    EXPECT_TRUE(service_lines_at("Warning").empty()) << log();
    EXPECT_TRUE(service_lines_at("Error").empty()) << log();
  }
};

TEST_F(AccountSet, AnSftpPasswordIsCheckedAndChanged) {
  test_support::TempDir server_dir;
  test_support::SftpServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  fs::path const remote = files / "remote";
  fs::create_directories(remote);
  test_support::open_for_everyone(files.path(), remote);
  fs::permissions(remote, fs::perms::all);
  check_login_flow(
      {{"account", "add", "sftp", "box", "--host", "127.0.0.1", "--port",
        std::to_string(server.port()), "--user", test_support::SftpServer::password_user()},
       test_support::SftpServer::password(),
       "wrong",
       "Authentication failed",
       "box:" + remote.string(),
       [&] { return test_support::read_file(remote / "a.txt") == "alpha"; }});
}

TEST_F(AccountSet, AWebdavPasswordIsCheckedAndChanged) {
  test_support::TempDir server_dir;
  test_support::WebdavServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  // The view that says it keeps the files' times: the pass has nothing to warn of.
  check_login_flow(
      {{"account", "add", "webdav", "dav", "--url", server.url("davoc"), "--user",
        test_support::WebdavServer::user()},
       test_support::WebdavServer::password(),
       "wrong",
       "HTTP 401",
       "dav:/backup",
       [&] { return test_support::read_file(server.root() / "backup/a.txt") == "alpha"; }});
}

// An S3 refusal names the store's own code; set lists the bucket the item names.
TEST_F(AccountSet, AnS3SecretIsCheckedAndChanged) {
  auto const& server = test_support::S3Server::shared();
  ASSERT_TRUE(server.started()) << server.problem();
  std::string const bucket = server.new_bucket();
  check_login_flow({{"account", "add", "s3", "store", "--url", server.endpoint(), "--user",
                     server.access_key(), "--region", server.region()},
                    server.secret_key(),
                    "wrong",
                    "SignatureDoesNotMatch",
                    "store:/" + bucket + "/backup",
                    [&] {
                      return server.log(bucket).find("PUT /" + bucket + "/backup/a.txt") !=
                             std::string::npos;
                    }});
  EXPECT_NE(server.log(bucket).find("GET /" + bucket + "?list-type=2&max-keys=1"),
            std::string::npos)
      << server.log(bucket);
}

// Moving an account to another server: the item that uses it goes there from then on, the old
// server being gone.
TEST_F(AccountSet, AnItemFollowsItsAccountToAnotherServer) {
  std::optional<test_support::TempDir> old_dir(std::in_place);
  std::optional<test_support::SftpServer> old_server(std::in_place, old_dir->path());
  test_support::TempDir new_dir;
  test_support::SftpServer new_server(new_dir.path());
  ASSERT_TRUE(old_server->started() && new_server.started());
  ASSERT_EQ(cli({"account", "add", "sftp", "box", "--host", "127.0.0.1", "--port",
                 std::to_string(old_server->port()), "--user", "root", "--key-file",
                 old_server->client_key()},
                "\n")
                .status,
            0);
  fs::path const remote = files / "remote";
  fs::create_directories(remote);
  configure_upload("box:" + remote.string());
  // Each server takes only its own client key: the check proves both changes together.
  Outcome const moved = cli({"account", "set", "box", "--port", std::to_string(new_server.port()),
                             "--key-file", new_server.client_key()});
  ASSERT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_NE(moved.out.find("The login to box worked."), std::string::npos) << moved.out;
  old_server.reset();
  old_dir.reset();
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_EQ(test_support::read_file(remote / "a.txt"), "alpha");
}

// What set refuses before it asks for anything or tries a login; the file stays as it was.
TEST_F(AccountSet, RefusesWhatTheAccountCannotTake) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  ASSERT_EQ(
      cli({"account", "add", "sftp", "box", "--host", "127.0.0.1", "--user", "u", "--no-check"})
          .status,
      0);
  ASSERT_EQ(cli({"account", "add", "drive", "gd"}, "", "PELLI_TEST_OAUTH_BASE=").status, 0);
  std::string const before = test_support::read_file(config_file());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string said;
  } const cases[] = {
      {{"account", "set", "box"}, 2, "Nothing to change"},
      {{"account", "set", "nobody", "--port", "23"}, 1, "No account is named nobody."},
      {{"account", "set", "box", "--url", "https://h/"}, 2, "--url does not go with"},
      {{"account", "set", "box", "--port", "0"}, 2, "Not a port number (1-65535): 0"},
      {{"account", "set", "box", "--host", ""}, 2, "--host is required"},
      {{"account", "set", "box", "--key-file", "/nonexistent/key"}, 1, "cannot be used"},
      {{"account", "set", "gd", "--password"}, 2, "--password does not go with"},
      {{"account", "set", "gd", "--user", "u"}, 2, "--user does not go with"},
  };
  for (Case const& c : cases) {
    Outcome const outcome = cli(c.args, "secret\n");
    EXPECT_EQ(outcome.status, c.status) << c.args[2] << ": " << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find(c.said), std::string::npos) << outcome.err;
    EXPECT_EQ(test_support::read_file(config_file()), before) << c.args[2];
  }
  // With the check skipped a changed field is saved as given.
  Outcome const changed = cli({"account", "set", "box", "--port", "2222", "--no-check"});
  EXPECT_EQ(changed.status, 0) << changed.err;
  EXPECT_NE(cli({"account", "list"}).out.find("127.0.0.1:2222"), std::string::npos);
}

}  // namespace
