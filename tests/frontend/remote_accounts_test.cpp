// Accounts of each remote kind made by the command and then used by a pass against the tests'
// own loopback servers, with the host key shown and pinned and a WebDAV root found.
#include <regex>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"
#include "support/s3_server.h"
#include "support/sftp_server.h"
#include "support/webdav_server.h"
#include "utilities/StagingRecord.h"
#include "utilities/Util.h"

namespace {

using namespace frontend_test;

class RemoteAccounts : public FrontEnd {
 protected:
  // The exit status of adding the S3 account "store" of the server with this key id and secret.
  int add_s3_account(test_support::S3Server const& server, std::string const& key_id,
                     std::string const& secret) const {
    return cli({"account", "add", "s3", "store", "--url", server.endpoint(), "--user", key_id,
                "--region", server.region(), "--no-check"},
               secret + "\n")
        .status;
  }

  // Adds the SFTP account "box" on the server, logging in with its client key.
  Outcome add_sftp_account(test_support::SftpServer const& server,
                           std::vector<std::string> const& more = {}) const {
    std::vector<std::string> args{
        "account", "add",       "sftp",       "box",
        "--host",  "127.0.0.1", "--port",     std::to_string(server.port()),
        "--user",  "root",      "--key-file", server.client_key().string()};
    args.insert(args.end(), more.begin(), more.end());
    return cli(args, "\n");
  }
};

TEST_F(RemoteAccounts, AnSftpAccountWithItsKeyPinned) {
  test_support::TempDir server_dir;
  test_support::SftpServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  // A key file the service could not open is refused before anything is saved.
  std::string const before = test_support::read_file(config_file());
  test_support::write_file(files / "keys/public", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 me@here\n");
  test_support::write_file(files / "keys/putty", "PuTTY-User-Key-File-3: ssh-ed25519\n");
  for (auto const& [key, reason] :
       {std::pair<fs::path, std::string>{files / "keys/missing", "missing or empty"},
        {files / "keys/public", "holds a public key"},
        {files / "keys/putty", "PuTTY format"},
        {server.locked_key(), "cannot be opened with this pass phrase"}}) {
    Outcome const refused = cli({"account", "add", "sftp", "box", "--host", "127.0.0.1", "--user",
                                 "root", "--key-file", key.string()},
                                "\n");
    EXPECT_EQ(refused.status, 1) << key;
    EXPECT_NE(refused.err.find("The key file " + key.string() + " cannot be used: "),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find(reason), std::string::npos) << refused.err;
    EXPECT_EQ(test_support::read_file(config_file()), before) << key;
  }
  Outcome const added = add_sftp_account(server);
  ASSERT_EQ(added.status, 0) << added.err;
  Outcome const shown = cli({"host-key", "box", "--pin"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_NE(shown.out.find(server.host_key()), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Fingerprint: SHA256:"), std::string::npos) << shown.out;
  EXPECT_NE(test_support::read_file(config_file()).find(server.host_key()), std::string::npos);
  EXPECT_NE(cli({"host-key", "box"}).out.find("pinned key is this key"), std::string::npos);

  fs::path const remote = files / "remote";
  fs::create_directories(remote);
  configure_upload("box:" + remote.string());
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_EQ(test_support::read_file(remote / "a.txt"), "alpha");
  // An account an item uses is not removed.
  EXPECT_EQ(cli({"account", "remove", "box"}).status, 1);
}

// A pinned key the server no longer offers: the refusal names the offered key's fingerprint and
// the command that accepts it, and after that command the service gets in.
TEST_F(RemoteAccounts, AChangedHostKeyNamesItsFingerprintAndTheWayOut) {
  test_support::TempDir server_dir;
  test_support::SftpServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  std::string const other_key = test_support::run_output(
      "ssh-keygen -y -f " + test_support::shell_quoted(server.client_key().string()));
  ASSERT_EQ(other_key.rfind("ssh-ed25519 ", 0), 0u) << other_key;
  // Refused by the check before anything is saved: the way out starts with saving the account,
  // since host-key only knows saved ones.
  Outcome const checked =
      add_sftp_account(server, {"--host-key", other_key.substr(0, other_key.find('\n'))});
  EXPECT_EQ(checked.status, 1) << checked.out << checked.err;
  EXPECT_NE(checked.err.find("(--no-check), then run pellimoravin host-key box --pin."),
            std::string::npos)
      << checked.err;
  EXPECT_EQ(test_support::read_file(config_file()).find("\"box\""), std::string::npos);
  ASSERT_EQ(add_sftp_account(
                server, {"--host-key", other_key.substr(0, other_key.find('\n')), "--no-check"})
                .status,
            0);
  fs::path const remote = files / "remote";
  fs::create_directories(remote);
  configure_upload("box:" + remote.string());
  start();
  ASSERT_TRUE(eventually([&] { return log_count("pellimoravin host-key box --pin") > 0; }, 30s))
      << log();
  Outcome const shown = cli({"host-key", "box"});
  std::string const fingerprint = shown.out.substr(shown.out.find("SHA256:"), 50);
  EXPECT_NE(log().find("offers the key with fingerprint " +
                       fingerprint.substr(0, fingerprint.find('\n'))),
            std::string::npos)
      << log() << shown.out;
  // A pinned account reads no known_hosts: the way out names only the command.
  EXPECT_EQ(log().find("known_hosts"), std::string::npos) << log();
  // The status counts the refusal as an error and carries the new key and the way out.
  std::string const way_out = fingerprint.substr(0, fingerprint.find('\n')) +
                              ". If you changed that server, accept its key with: pellimoravin "
                              "host-key box --pin";
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("up")); }, 30s)) << log();
  EXPECT_NE(status_of("up")["errors"], "0");
  EXPECT_NE(status_of("up")["first_error"].find(way_out), std::string::npos)
      << status_of("up")["first_error"];
  Outcome const status = cli({"status"});
  EXPECT_NE(status.out.find(way_out), std::string::npos) << status.out;
  EXPECT_FALSE(fs::exists(remote / "a.txt"));
  ASSERT_EQ(cli({"host-key", "box", "--pin"}).status, 0);
  EXPECT_TRUE(eventually([&] { return fs::exists(remote / "a.txt"); }, 30s)) << log();
}

// An upload held to a transfer limit shows, while it runs, the rate of the last seconds (never
// far above the limit) and the time left at that rate, both against the planned bytes.
TEST_F(RemoteAccounts, TheBarShowsTheRateAndTheTimeLeftConcurrency) {
  test_support::TempDir server_dir;
  test_support::SftpServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  ASSERT_EQ(add_sftp_account(server).status, 0);
  fs::path const remote = files / "remote";
  fs::create_directories(remote);
  configure_upload("box:" + remote.string());
  // With a.txt's 5 bytes, 1.0 MB: about five seconds at 200 KiB/s.
  test_support::write_file(files / "up/big.bin", std::string(999995, 'x'));
  std::string config = test_support::read_file(config_file());
  config.insert(config.find("\"Settings\": {") + 13, R"("TransferLimitKB": "200", )");
  write_config(config);

  Outcome const shown = cli_to_terminal({"run", "up"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err << log();
  std::regex const running(
      R"([0-2]/2 files \[[#.]{24}\] [0-9.]+ k?B of 1\.0 MB  ([0-9.]+) (B|kB|MB)/s  (\d+):(\d\d) left)");
  std::size_t seen = 0;
  for (std::sregex_iterator it(shown.out.begin(), shown.out.end(), running), end; it != end;
       ++it, ++seen) {
    double const rate = std::stod((*it)[1]) * ((*it)[2] == "MB" ? 1e6 : (*it)[2] == "kB" ? 1e3 : 1);
    EXPECT_LT(rate, 400e3) << it->str();
    EXPECT_LT(std::stoi((*it)[3]), 60) << it->str();
  }
  EXPECT_GT(seen, 0u) << shown.out;
  EXPECT_EQ(fs::file_size(remote / "big.bin"), 999995u);
}

TEST_F(RemoteAccounts, AWebdavAccountFromItsFoundRoot) {
  test_support::TempDir server_dir;
  test_support::WebdavServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  Outcome const root =
      cli({"webdav-root", server.url(), "--user", test_support::WebdavServer::user()},
          test_support::WebdavServer::password() + "\n");
  ASSERT_EQ(root.status, 0) << root.err;
  std::string const url =
      root.out.substr(root.out.find(": ") + 2, root.out.find('\n') - root.out.find(": ") - 2);
  EXPECT_NE(url.find("/dav"), std::string::npos) << root.out;
  ASSERT_EQ(cli({"account", "add", "webdav", "dav", "--url", url, "--user",
                 test_support::WebdavServer::user()},
                test_support::WebdavServer::password() + "\n")
                .status,
            0);
  configure_upload("dav:/backup");
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_EQ(test_support::read_file(server.root() / "backup/a.txt"), "alpha");
  // A wrong password is a refusal, not a root.
  EXPECT_EQ(cli({"webdav-root", server.url(), "--user", "davuser"}, "wrong\n").status, 1);
}

TEST_F(RemoteAccounts, AnS3AccountWithItsSecretAsked) {
  auto const& server = test_support::S3Server::shared();
  ASSERT_TRUE(server.started()) << server.problem();
  std::string const bucket = server.new_bucket();
  ASSERT_EQ(add_s3_account(server, server.access_key(), server.secret_key()), 0);
  EXPECT_EQ(test_support::read_file(config_file()).find(server.secret_key()), std::string::npos)
      << "the secret is stored encrypted";
  configure_upload("store:/" + bucket + "/backup");
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_NE(server.log(bucket).find("PUT /" + bucket + "/backup/a.txt"), std::string::npos)
      << server.log(bucket);
}

// A login the store refuses says which half of it is wrong, in the pass's errors, in the status
// and in the log, instead of the folder it could then not make.
TEST_F(RemoteAccounts, ARefusedS3LoginSaysWhichHalfIsWrong) {
  auto const& server = test_support::S3Server::shared();
  ASSERT_TRUE(server.started()) << server.problem();
  std::string const bucket = server.new_bucket();
  struct Case {
    std::string key_id, secret, said;
  };
  for (Case const& c : {Case{server.access_key(), server.secret_key() + "x", "secret key"},
                        Case{"AKIANOSUCHKEY0000000", server.secret_key(), "access key id"}}) {
    ASSERT_EQ(add_s3_account(server, c.key_id, c.secret), 0);
    configure_upload("store:/" + bucket + "/backup");
    std::string const wrong = "the " + c.said + " of the account is wrong";
    Outcome const run = cli({"run", "up"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(wrong), std::string::npos) << run.out << run.err;
    EXPECT_EQ((run.out + run.err).find("cannot be created"), std::string::npos) << run.err;
    Outcome const status = cli({"status"});
    EXPECT_NE(status.out.find(wrong), std::string::npos) << status.out;
    EXPECT_NE(status_of("up")["first_error"].find(wrong), std::string::npos)
        << status_of("up")["first_error"];
    EXPECT_NE(log().find(wrong), std::string::npos) << log();
    // Start over with a fresh configuration for the other case.
    fs::remove(config_file());
  }
}

// A copy the store refuses writes the store's answer and the failed copy as Error lines: the
// status counts each of them, and its first error is the first of them.
TEST_F(RemoteAccounts, TheStatusCountsEveryErrorLineOfThePass) {
  auto const& server = test_support::S3Server::shared();
  ASSERT_TRUE(server.started()) << server.problem();
  std::string const bucket = server.new_bucket();
  ASSERT_EQ(add_s3_account(server, server.access_key(), server.secret_key()), 0);
  configure_upload("store:/" + bucket + "/backup");
  server.set_faults(bucket, R"([{"method": "PUT", "contains": "/a.txt", "action": "status",
                                 "status": 500, "times": -1}])");
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::vector<std::string> const errors = lines_at("Error");
  ASSERT_GT(errors.size(), 1u) << log();
  EXPECT_EQ(status_of("up")["errors"], std::to_string(errors.size())) << log();
  EXPECT_NE(status_of("up")["first_error"], "");
}

// A WebDAV and an SFTP server of the test's own.
struct OwnServers {
  test_support::TempDir dav_dir;
  test_support::WebdavServer dav{dav_dir.path()};
  test_support::TempDir sftp_dir;
  test_support::SftpServer sftp{sftp_dir.path()};
};

// A staging file that a killed pass noted and that the store no longer holds is gone: the next
// pass drops it from the record without an error, and so do the passes after it, on every kind.
TEST_F(RemoteAccounts, AStagingLeftoverTheStoreNoLongerHoldsIsNoError) {
  auto const& s3 = test_support::S3Server::shared();
  ASSERT_TRUE(s3.started()) << s3.problem();
  OwnServers const servers;
  ASSERT_TRUE(servers.dav.started() && servers.sftp.started());
  test_support::WebdavServer const& dav = servers.dav;
  test_support::SftpServer const& sftp = servers.sftp;
  fs::create_directories(files / "remote");
  struct Case {
    char const* kind;
    std::function<int()> add;
    std::string target;
  };
  std::string const bucket = s3.new_bucket();
  std::vector<Case> const cases{
      {"s3", [&] { return add_s3_account(s3, s3.access_key(), s3.secret_key()); },
       "store:/" + bucket + "/mid"},
      {"webdav",
       [&] {
         return cli({"account", "add", "webdav", "store", "--url", dav.url(), "--user",
                     test_support::WebdavServer::user(), "--no-check"},
                    test_support::WebdavServer::password() + "\n")
             .status;
       },
       "store:/mid"},
      {"sftp", [&] { return add_sftp_account(sftp, {"--no-check"}).status; },
       "box:" + (files / "remote/mid").string()},
  };
  for (Case const& c : cases) {
    fs::remove(config_file());
    fs::remove_all(data_dir() / "state");
    ASSERT_EQ(c.add(), 0) << c.kind;
    configure_upload(c.target);
    Outcome const first = cli({"run", "up"});
    ASSERT_EQ(first.status, 0) << c.kind << first.out << first.err;
    {
      Utilities::staging::Record record(data_dir() / "state/up.staging");
      ASSERT_TRUE(record.note({Utilities::staging::Kind::Remote,
                               Utilities::util::string_to_wstring(c.target + "/mid.bin.kvo-part"),
                               {}},
                              true));
    }
    for (int pass = 1; pass <= 2; ++pass) {
      Outcome const run = cli({"run", "up"});
      EXPECT_EQ(run.status, 0) << c.kind << " pass " << pass << "\n" << run.out << run.err;
      EXPECT_EQ((run.out + run.err).find("mid.bin"), std::string::npos) << run.out << run.err;
    }
    EXPECT_FALSE(fs::exists(data_dir() / "state/up.staging")) << c.kind;
    EXPECT_EQ(status_of("up")["errors"], "0") << c.kind;
  }
}

// A login the server refuses names the command that sets the password anew, as a refused host
// key names its own.
TEST_F(RemoteAccounts, ARefusedLoginNamesTheCommandThatMendsIt) {
  OwnServers const servers;
  ASSERT_TRUE(servers.dav.started() && servers.sftp.started());
  test_support::WebdavServer const& dav = servers.dav;
  test_support::SftpServer const& sftp = servers.sftp;
  fs::create_directories(files / "remote");
  std::vector<std::pair<std::vector<std::string>, std::string>> const cases{
      {{"account", "add", "sftp", "nas", "--host", "127.0.0.1", "--port",
        std::to_string(sftp.port()), "--user", test_support::SftpServer::password_user(),
        "--no-check"},
       "nas:" + (files / "remote").string()},
      {{"account", "add", "webdav", "nas", "--url", dav.url(), "--user",
        test_support::WebdavServer::user(), "--no-check"},
       "nas:/backup"},
  };
  std::string const way_out = "pellimoravin account set nas --password";
  for (auto const& [add, target] : cases) {
    fs::remove(config_file());
    ASSERT_EQ(cli(add, "not-the-password\n").status, 0) << add[2];
    configure_upload(target);
    Outcome const run = cli({"run", "up"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(way_out), std::string::npos) << add[2] << "\n"
                                                                    << run.out << run.err;
    EXPECT_NE(status_of("up")["first_error"].find(way_out), std::string::npos)
        << add[2] << "\n"
        << status_of("up")["first_error"];
  }
}

// A store that says it is full gets the size of the file that did not fit, however small, and
// no free space it never said.
TEST_F(RemoteAccounts, AFullStoreSaysTheSizeThatDidNotFit) {
  auto const& server = test_support::S3Server::shared();
  ASSERT_TRUE(server.started()) << server.problem();
  std::string const bucket = server.new_bucket();
  ASSERT_EQ(add_s3_account(server, server.access_key(), server.secret_key()), 0);
  configure_upload("store:/" + bucket + "/backup");
  test_support::write_file(files / "up/a.txt", std::string(400, 'a'));
  server.set_faults(bucket, R"([{"method": "PUT", "contains": "/a.txt", "action": "status",
                                 "status": 507, "times": -1}])");
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string const both = run.out + run.err;
  EXPECT_NE(both.find("needs 400 B"), std::string::npos) << both;
  EXPECT_EQ(both.find("0.0 MB"), std::string::npos) << both;
}

// A bucket that is not there is named as such, not only as a folder that cannot be made.
TEST_F(RemoteAccounts, AMissingBucketIsNamed) {
  auto const& server = test_support::S3Server::shared();
  ASSERT_TRUE(server.started()) << server.problem();
  ASSERT_EQ(add_s3_account(server, server.access_key(), server.secret_key()), 0);
  configure_upload("store:/no-such-bucket-here/backup");
  Outcome const run = cli({"run", "up"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string const both = run.out + run.err;
  EXPECT_NE(both.find("The S3 bucket does not exist"), std::string::npos) << both;
  EXPECT_NE(both.find("no-such-bucket-here"), std::string::npos) << both;
  EXPECT_NE(status_of("up")["first_error"].find("The S3 bucket does not exist"), std::string::npos)
      << status_of("up")["first_error"];
}

// The README's three items, run as written with only their places moved into the test's folders
// and the account pointed at the test's server: the user pins the server's key, the service runs
// the tree with versions and the two-way pair, and the SFTP backup runs on request whatever the
// time of its nightly window.
TEST_F(RemoteAccounts, TheReadmesThreeItemsRunAsWritten) {
  test_support::TempDir server_dir;
  test_support::SftpServer server(server_dir.path());
  ASSERT_TRUE(server.started());
  std::string const readme = test_support::read_file(fs::path(PELLI_SOURCE_DIR) / "README.md");
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(readme, found, std::regex("### Three items[^`]*```json\n([^`]*)```")));
  std::string config = found[1];
  auto const replace_all = [&](std::string const& from, std::string const& to) {
    for (auto at = config.find(from); at != std::string::npos;
         at = config.find(from, at + to.size()))
      config.replace(at, from.size(), to);
  };
  fs::path const me = home.path();
  fs::path const nas = files / "nas";
  replace_all(
      R"("host": "nas.local", "port": "22", "user": "me")",
      R"("host": "127.0.0.1", "port": ")" + std::to_string(server.port()) + R"(", "user": "root")");
  replace_all("/home/me/.ssh/id_ed25519", server.client_key().string());
  replace_all("/home/me", me.string());
  replace_all("/media", (files / "media").string());
  replace_all("nas:/srv/backup", "nas:" + nas.string());
  test_support::write_file(me / "Documents/report.txt", "report");
  test_support::write_file(me / "Documents/draft.tmp", "skipped");
  test_support::write_file(me / "Documents/~lock", "skipped");
  test_support::write_file(me / "Shared/mine.txt", "mine");
  test_support::write_file(files / "media/stick/Shared/theirs.txt", "theirs");
  test_support::write_file(me / "Pictures/p.jpg", "picture");
  fs::create_directories(files / "media/backup");
  fs::create_directories(nas);
  write_config(config);

  Outcome const pinned = cli({"host-key", "nas", "--pin"});
  ASSERT_EQ(pinned.status, 0) << pinned.out << pinned.err;
  start();
  EXPECT_TRUE(eventually(
      [&] {
        return test_support::read_file(files / "media/backup/Documents/report.txt") == "report" &&
               test_support::read_file(files / "media/stick/Shared/mine.txt") == "mine" &&
               test_support::read_file(me / "Shared/theirs.txt") == "theirs";
      },
      30s))
      << log();
  EXPECT_FALSE(fs::exists(files / "media/backup/Documents/draft.tmp"));
  EXPECT_FALSE(fs::exists(files / "media/backup/Documents/~lock"));
  Outcome const run = cli({"run", "photos to nas"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_EQ(test_support::read_file(nas / "Pictures/p.jpg"), "picture");
  EXPECT_TRUE(lines_at("Error").empty()) << log();
  EXPECT_TRUE(lines_at("Warning").empty()) << log();
}

}  // namespace
