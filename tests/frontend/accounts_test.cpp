// Accounts, logins and pairing through the command: every kind of account as add and list show
// it, Google Drive, OneDrive and Dropbox accounts logged in against loopback token endpoints and
// then used by a pass, and a phone paired while no phone is known, which the service then serves
// after a restart.
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "frontend/frontend_fixture.h"
#include "platform/FileDescriptor.h"
#include "support/fake_cloud.h"
#include "support/fake_phone.h"
#include "support/fake_store.h"
#include "support/loopback.h"

namespace {

using namespace frontend_test;

// The percent-decoded value of `key` in an address's query.
std::string query_value(std::string const& url, std::string const& key) {
  std::smatch match;
  if (!std::regex_search(url, match, std::regex("[?&]" + key + "=([^&\\s]*)"))) return {};
  std::string value = match[1], decoded;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      decoded += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += value[i];
    }
  }
  return decoded;
}

// Waits for a line of the running command's output that matches; its first group.
std::string awaited(fs::path const& output, std::string const& pattern) {
  std::smatch match;
  std::regex const wanted(pattern);
  std::string text;
  eventually(
      [&] {
        text = test_support::read_file(output);
        return std::regex_search(text, match, wanted);
      },
      20s);
  return match.size() > 1 ? std::string(match[1]) : std::string();
}

class Accounts : public FrontEnd {
 protected:
  // Runs login for the account and answers the browser's part with code "c1" through the
  // redirect; `code_known` tells the token endpoint the code first, seeing the printed address.
  Outcome browser_login(std::string const& name, std::string const& env,
                        std::function<void(std::string const& url)> const& code_known) {
    auto login = std::async(std::launch::async, [&] {
      return cli({"login", name, "--timeout", "60"}, "", env);
    });
    std::string const url = awaited(files.path() / "cli.out", "(http\\S*code_challenge\\S*)");
    if (url.empty()) return login.get();
    code_known(url);
    std::string const back =
        query_value(url, "redirect_uri") + "/?code=c1&state=" + query_value(url, "state");
    EXPECT_EQ(test_support::run("curl -s -o /dev/null " + test_support::shell_quoted(back)), 0);
    Outcome done = login.get();
    done.out = url + "\n" + done.out;
    return done;
  }
};

// A Google Drive account "gd" on the fake store, added through the command.
class DriveLogin : public Accounts {
 protected:
  void SetUp() override {
    Accounts::SetUp();
    ASSERT_TRUE(cloud.started());
    ASSERT_EQ(cli({"account", "add", "drive", "gd"}, "", env).status, 0);
  }

  test_support::TempDir cloud_dir;
  test_support::FakeCloud cloud{cloud_dir.path()};
  std::string const env =
      "PELLI_TEST_OAUTH_BASE=" + cloud.base() + " PELLI_GOOGLE_CLIENT_ID=test-client";
};

TEST_F(DriveLogin, ALoggedInDriveAccountServesAPass) {
  EXPECT_EQ(cli({"account", "add", "drive", "gd"}, "", env).status, 1) << "the name is taken";
  // Without a client id the login says which variable to set.
  Outcome const unconfigured = cli({"login", "gd"}, "", "PELLI_TEST_OAUTH_BASE=" + cloud.base());
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_NE(unconfigured.err.find("PELLI_GOOGLE_CLIENT_ID"), std::string::npos);

  Outcome const done = browser_login("gd", env, [&](std::string const& url) {
    cloud.control("code",
                  R"({"code": "c1", "challenge": ")" + query_value(url, "code_challenge") + "\"}");
  });
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("Account gd is logged in"), std::string::npos);

  // The saved token opens the account for a pass to a Drive folder.
  configure_upload("gd:/sync");
  Outcome const run = cli({"run", "up"}, "", env);
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_NE(cloud.control("state").find("\"a.txt\""), std::string::npos);
  // The account list names it and never a secret.
  Outcome const listed = cli({"account", "list"}, "", env);
  EXPECT_NE(listed.out.find("gd"), std::string::npos);
  EXPECT_EQ(listed.out.find("refresh-login"), std::string::npos);
}

// A person who gives up on the browser ends the login with Ctrl-C or by closing the terminal: it
// says so and saves nothing.
TEST_F(DriveLogin, AnInterruptedLoginSaysSoAndSavesNothing) {
  std::string const before = test_support::read_file(config_file());
  for (int const signal : {SIGINT, SIGHUP}) {
    std::string const name = sigabbrev_np(signal);
    fs::path const pid_file = files.path() / "login.pid";
    fs::remove(files.path() / "cli.out");
    auto login = std::async(std::launch::async, [&] {
      return cli({"login", "gd", "--timeout", "60"}, "", env, pid_file);
    });
    std::string const url = awaited(files.path() / "cli.out", "(http\\S*code_challenge\\S*)");
    ASSERT_FALSE(url.empty()) << name << login.get().err;
    ASSERT_EQ(::kill(std::stoi(test_support::read_file(pid_file)), signal), 0) << name;
    Outcome const ended = login.get();
    EXPECT_EQ(ended.status, 1) << name << ended.err;
    EXPECT_NE(ended.err.find("The login was broken off; nothing was saved."), std::string::npos)
        << name << ended.err;
  }
  EXPECT_EQ(test_support::read_file(config_file()), before);
}

// Any program of the machine can reach the login's port while the browser is away: the login
// turns away what does not carry its state and waits on for the redirect, and a connection that
// never sends anything neither ends it nor stretches its timeout.
TEST_F(DriveLogin, StrayConnectionsNeitherEndTheLoginNorStretchItsTimeout) {
  auto const port_of = [](std::string const& url) {
    std::string const back = query_value(url, "redirect_uri");
    return std::stoi(back.substr(back.rfind(':') + 1));
  };

  std::vector<platform::FileDescriptor> held;
  Outcome const done = browser_login("gd", env, [&](std::string const& url) {
    cloud.control("code",
                  R"({"code": "c1", "challenge": ")" + query_value(url, "code_challenge") + "\"}");
    std::string const back = query_value(url, "redirect_uri");
    for (std::string const path : {"/favicon.ico", "/?code=c1", "/?state=wrong&code=c1"}) {
      EXPECT_EQ(test_support::run_output("curl -s -o /dev/null -w '%{http_code}' --max-time 20 " +
                                         test_support::shell_quoted(back + path)),
                "400")
          << path;
    }
    // One opened and closed at once, one held open and silent until the redirect came.
    EXPECT_TRUE(test_support::connect_loopback(port_of(url)));
    held.push_back(test_support::connect_loopback(port_of(url)));
  });
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("Account gd is logged in"), std::string::npos) << done.out;

  fs::remove(files.path() / "cli.out");
  auto login = std::async(std::launch::async, [&] {
    return cli({"login", "gd", "--timeout", "2"}, "", env);
  });
  std::string const url = awaited(files.path() / "cli.out", "(http\\S*code_challenge\\S*)");
  auto const shown = std::chrono::steady_clock::now();
  ASSERT_FALSE(url.empty()) << login.get().err;
  // Late in the wait, where a read that waited for it would run far past the deadline.
  std::this_thread::sleep_for(1s);
  auto const silent = test_support::connect_loopback(port_of(url));
  Outcome const timed_out = login.get();
  EXPECT_LT(std::chrono::steady_clock::now() - shown, 5s);
  EXPECT_EQ(timed_out.status, 1);
  EXPECT_NE(timed_out.err.find("within 2 seconds"), std::string::npos) << timed_out.err;
}

// OneDrive and Dropbox the way a new user sets them up: account add, login through the browser
// against the loopback store's token endpoint, then a pass that the saved token opens. The client
// id of the environment wins over the one in the settings.
class CloudLogin : public Accounts, public ::testing::WithParamInterface<char const*> {};

TEST_P(CloudLogin, AnAccountAddedAndLoggedInServesAPass) {
  std::string const kind = GetParam();
  test_support::TempDir server_dir;
  test_support::FakeStore server(server_dir.path() / "server", kind);
  ASSERT_TRUE(server.started());
  char const* const variable =
      kind == "onedrive" ? "PELLI_MICROSOFT_CLIENT_ID" : "PELLI_DROPBOX_APP_KEY";
  std::string const env =
      "PELLI_TEST_OAUTH_BASE=" + server.address() + " " + variable + "=from-env";
  ASSERT_EQ(cli({"account", "add", kind, "cl"}, "", env).status, 0);
  std::string config = test_support::read_file(config_file());
  config.insert(config.find("\"Settings\": {") + 13,
                std::string("\"") + variable + "\": \"from-settings\", ");
  write_config(config);

  Outcome const done = browser_login("cl", env, [&](std::string const&) {
    server.set_config(R"({"code": "c1", "refresh_token": "refresh-login"})");
  });
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("client_id=from-env"), std::string::npos) << done.out;
  EXPECT_NE(done.out.find("Account cl is logged in"), std::string::npos) << done.out;

  // Only the token the login brought opens the store.
  fs::create_directories(server.root() / "sync");
  configure_upload("cl:/sync");
  Outcome const run = cli({"run", "up"}, "", env);
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_EQ(test_support::read_file(server.root() / "sync/a.txt"), "alpha");
}

INSTANTIATE_TEST_SUITE_P(Stores, CloudLogin, ::testing::Values("onedrive", "dropbox"),
                         [](::testing::TestParamInfo<char const*> const& info) {
                           return std::string(info.param);
                         });

// The README's way: the client id is exported for the login only. A service that was started
// before, without it, refreshes the new token with the client the login used, once it has read
// the configuration the login wrote; the store refuses every other client, as real ones do.
TEST_F(Accounts, AServiceStartedBeforeTheLoginRefreshesWithTheLoginsClient) {
  test_support::TempDir server_dir;
  test_support::FakeStore server(server_dir.path() / "server", "dropbox");
  ASSERT_TRUE(server.started());
  server.set_config(R"({"code": "c1", "refresh_token": "refresh-login", "client_id": "from-env"})");
  test_support::ScopedEnv endpoints("PELLI_TEST_OAUTH_BASE", server.address().c_str());
  test_support::ScopedEnv no_client("PELLI_DROPBOX_APP_KEY", nullptr);
  std::string const env = "PELLI_DROPBOX_APP_KEY=from-env";
  ASSERT_EQ(cli({"account", "add", "dropbox", "box"}, "", env).status, 0);
  fs::create_directories(server.root() / "sync");
  configure_upload("box:/sync");
  start();
  // Its passes fail while the account has no token.
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("up")); }, 30s)) << log();

  Outcome const done = browser_login("box", env, [](std::string const&) {});
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("client_id=from-env"), std::string::npos) << done.out;
  EXPECT_TRUE(eventually(
      [&] { return test_support::read_file(server.root() / "sync/a.txt") == "alpha"; }, 60s))
      << log();
}

TEST_F(Accounts, ALoginTheBrowserNeverAnswersGivesUp) {
  test_support::TempDir cloud_dir;
  test_support::FakeCloud cloud(cloud_dir.path());
  ASSERT_TRUE(cloud.started());
  std::string const env = "PELLI_TEST_OAUTH_BASE=" + cloud.base();
  ASSERT_EQ(cli({"account", "add", "onedrive", "od"}, "", env).status, 0);
  // The client id comes from the settings when the environment has none.
  std::string config = test_support::read_file(config_file());
  config.insert(config.find("\"Settings\": {") + 13,
                R"("PELLI_MICROSOFT_CLIENT_ID": "from-settings", )");
  write_config(config);
  std::string const before = test_support::read_file(config_file());
  // The desktop's opener keeps running while its browser is open: the login does not wait for it.
  fs::path const opened = files.path() / "opened.txt";
  test_support::write_file(files.path() / "opener/xdg-open",
                           "#!/bin/sh\necho \"$1\" >" + test_support::shell_quoted(opened) +
                               "\nexec sleep 30 >/dev/null 2>&1\n");
  fs::permissions(files.path() / "opener/xdg-open", fs::perms::owner_all);
  std::string const desktop =
      " DISPLAY=:0 PATH=" + test_support::shell_quoted(files.path() / "opener") + ":\"$PATH\"";
  auto const started = std::chrono::steady_clock::now();
  Outcome const login = cli({"login", "od", "--timeout", "1"}, "", env + desktop);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(test_support::read_file(opened).find("client_id=from-settings"), std::string::npos);
  EXPECT_EQ(login.status, 1);
  EXPECT_NE(login.out.find("client_id=from-settings"), std::string::npos) << login.out;
  EXPECT_NE(login.err.find("within 1 seconds"), std::string::npos) << login.err;
  EXPECT_EQ(test_support::read_file(config_file()), before);
}

// Each kind of account as add and list show it, with the address a cloud account starts with;
// only the OAuth kinds are told to log in and take a login, only SFTP shows a host key.
TEST_F(Accounts, EveryKindIsListedByItsWordAndOnlyTheOAuthKindsLogIn) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  struct KindCase {
    std::string word, name;
    std::vector<std::string> options;
    std::string address;  // as the list shows it
    bool logs_in;
  } const cases[] = {
      {"sftp",
       "box",
       {"--host", "127.0.0.1", "--port", "2222", "--user", "u"},
       "127.0.0.1:2222",
       false},
      {"webdav",
       "dav",
       {"--url", "https://dav.example/dav", "--user", "u"},
       "https://dav.example/dav",
       false},
      {"s3",
       "bucket",
       {"--url", "https://s3.example/b", "--user", "k"},
       "https://s3.example/b",
       false},
      {"drive", "gd", {}, "https://www.googleapis.com", true},
      {"onedrive", "od", {}, "https://graph.microsoft.com/v1.0", true},
      {"dropbox", "db", {}, "https://api.dropboxapi.com/2", true},
  };
  // The providers' own addresses, not a test server's.
  std::string const env = "PELLI_TEST_OAUTH_BASE=";
  for (KindCase const& c : cases) {
    // None of these servers is there to log in to.
    std::vector<std::string> args{"account", "add", c.word, c.name, "--no-check"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome const added = cli(args, "secret\n", env);
    ASSERT_EQ(added.status, 0) << c.word << ": " << added.out << added.err;
    EXPECT_NE(added.out.find("Account " + c.name + " (" + c.word + ") added."), std::string::npos)
        << added.out;
    EXPECT_EQ(added.out.find("Now log in") != std::string::npos, c.logs_in) << added.out;
  }
  Outcome const listed = cli({"account", "list"}, "", env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  for (KindCase const& c : cases) {
    std::regex const row("(^|\n)" + c.name + " +" + c.word + " +\\S* *" +
                         std::regex_replace(c.address, std::regex("[.]"), "\\.") + "\n");
    EXPECT_TRUE(std::regex_search(listed.out, row)) << c.word << " in:\n" << listed.out;
  }
  for (KindCase const& c : cases) {
    if (c.logs_in) continue;
    Outcome const login = cli({"login", c.name}, "", env);
    EXPECT_EQ(login.status, 1) << c.word;
    EXPECT_NE(login.err.find("needs no login"), std::string::npos) << c.word << ": " << login.err;
  }
  for (KindCase const& c : cases) {
    if (c.word == "sftp") continue;
    Outcome const host_key = cli({"host-key", c.name}, "", env);
    EXPECT_EQ(host_key.status, 1) << c.word;
    EXPECT_NE(host_key.err.find("is no SFTP account"), std::string::npos)
        << c.word << ": " << host_key.err;
  }
}

// The service says once which client id a cloud account lacks, instead of a bare refusal per pass.
TEST_F(Accounts, TheServiceNamesAMissingClientIdOnce) {
  test_support::TempDir cloud_dir;
  test_support::FakeCloud cloud(cloud_dir.path());
  ASSERT_TRUE(cloud.started());
  test_support::ScopedEnv endpoints("PELLI_TEST_OAUTH_BASE", cloud.base().c_str());
  test_support::ScopedEnv no_client("PELLI_GOOGLE_CLIENT_ID", nullptr);
  Item up = tree_item("up", files / "up", "gd:/sync");
  test_support::write_file(files / "up/a.txt", "a");
  std::string config = config_json({up});
  with_drive_account(config, cloud.base());
  write_config(config);
  start();
  ASSERT_TRUE(eventually([&] { return log_count("has no OAuth client id") == 1; }, 20s)) << log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(log_count("has no OAuth client id"), 1u) << log();
  EXPECT_NE(log().find("PELLI_GOOGLE_CLIENT_ID"), std::string::npos);
}

// A refresh token the store rotates during `run ITEM` is saved, and the save writes the other
// items as the file has them: the pass takes its item alone without switching the others off.
TEST_F(Accounts, ARotatedTokenSavedDuringARunKeepsTheOtherItemsOn) {
  RotatingCloud const rotating;
  test_support::FakeCloud const& cloud = rotating.cloud;
  ASSERT_TRUE(cloud.started());
  std::string const env = rotating.env();
  test_support::write_file(files / "up/a.txt", "alpha");
  test_support::write_file(files / "src/b.txt", "beta");
  Item other = item("other", files / "src/b.txt", files / "dst/b.txt");
  Item off = item("off", files / "src/b.txt", files / "dst/off.txt");
  off.enabled = false;
  std::string config = config_json({tree_item("up", files / "up", "gd:/sync"), other, off});
  with_drive_account(config, cloud.base());
  write_config(config);

  Outcome const run = cli({"run", "up"}, "", env);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(cloud.control("state").find("\"a.txt\""), std::string::npos);
  std::string const written = test_support::read_file(config_file());
  EXPECT_NE(written, config) << "the rotated token is saved";
  boost::property_tree::ptree tree;
  std::istringstream in(written);
  boost::property_tree::read_json(in, tree);
  std::map<std::string, std::string> state;
  for (auto const& [key, entry] : tree.get_child("Syncitems"))
    state[entry.get<std::string>("name")] = entry.get<std::string>("syncflags.enabled");
  EXPECT_EQ(state, (std::map<std::string, std::string>{
                       {"up", "true"}, {"other", "true"}, {"off", "false"}}))
      << written;
  // The old token is revoked: a second run gets in only with the one the first saved.
  test_support::write_file(files / "up/c.txt", "gamma");
  Outcome const again = cli({"run", "up"}, "", env);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(cloud.control("state").find("\"c.txt\""), std::string::npos);
}

class Pairing : public FrontEnd {};

TEST_F(Pairing, APhonePairsThroughTheCommandAndTheServiceServesItAfterARestart) {
  test_support::TempDir phones;
  test_support::FakePhone phone(phones.path(), "phone");
  ASSERT_FALSE(phone.fingerprint().empty());
  test_support::write_file(files / "src/a.txt", "a");
  write_config(config_json({item("local", files / "src/a.txt", files / "dst/a.txt")}));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(files / "dst/a.txt"); })) << log();

  auto pairing = std::async(std::launch::async, [&] { return cli({"pair", "--timeout", "60"}); });
  std::string const token = awaited(files.path() / "cli.out", "token: ([0-9a-f]+)");
  std::string const port = awaited(files.path() / "cli.out", "port: ([0-9]+)");
  ASSERT_FALSE(token.empty()) << test_support::read_file(files.path() / "cli.out");
  std::string const id(32, 'c');
  auto const paired =
      phone.tls(static_cast<std::uint16_t>(std::stoi(port)),
                R"({"type":"pair","token":")" + token + R"(","device":{"id":")" + id +
                    R"(","name":"Pocket","sftpPort":"2222"}})"
                    "\n");
  EXPECT_EQ(paired.reply.rfind(R"({"type":"paired",)", 0), 0u) << paired.reply;
  Outcome const done = pairing.get();
  ASSERT_EQ(done.status, 0) << done.out << done.err;
  EXPECT_NE(done.out.find("Paired with Pocket"), std::string::npos);
  EXPECT_NE(test_support::read_file(config_file()).find(id), std::string::npos);

  // The running service reads the phone from the written file and runs the link for it once the
  // command's own link is gone; after a restart it does so again.
  fs::path const port_file = data_dir() / "devicelink.port";
  auto const says_hello = [&] {
    auto const hello =
        phone.tls(static_cast<std::uint16_t>(std::stoi(test_support::read_file(port_file))),
                  R"({"type":"hello","deviceId":")" + id + "\"}\n");
    return hello.reply.rfind(R"({"type":"items",)", 0) == 0;
  };
  EXPECT_TRUE(eventually([&] { return fs::exists(port_file) && says_hello(); }, 10s)) << log();
  EXPECT_EQ(terminate(), 0);
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }, 20s)) << log();
  EXPECT_TRUE(says_hello()) << log();
  // The window closed with the pairing: a second pairing with the spent token is refused.
  std::string const before = test_support::read_file(config_file());
  auto const again = phone.tls(
      static_cast<std::uint16_t>(std::stoi(test_support::read_file(port_file))),
      R"({"type":"pair","token":")" + token + R"(","device":{"id":")" + std::string(32, 'e') +
          R"(","name":"Other","sftpPort":"2222"}})"
          "\n");
  EXPECT_EQ(again.reply, "{\"type\":\"error\",\"reason\":\"pairing_closed\"}\n") << again.reply;
  // A new window that no phone uses gives up after its timeout; nothing is written.
  Outcome const unused = cli({"pair", "--timeout", "1"});
  EXPECT_EQ(unused.status, 1);
  EXPECT_NE(unused.err.find("No phone paired within 1 seconds"), std::string::npos) << unused.err;
  EXPECT_EQ(test_support::read_file(config_file()), before);
}

// A pair command ended by any signal that ends a process closes its window on the way out: a
// phone that uses the shown token afterwards is refused by the running service, and Devices is
// left as it was.
TEST_F(Pairing, EveryEndingSignalClosesTheWindowTheServiceServes) {
  test_support::TempDir phones;
  test_support::FakePhone known(phones.path(), "known");
  test_support::FakePhone phone(phones.path(), "phone");
  ASSERT_FALSE(phone.fingerprint().empty());
  test_support::write_file(files / "src/a.txt", "a");
  // A phone in Devices makes the service run the link; the command's offer names its port.
  std::string config = config_json({item("local", files / "src/a.txt", files / "dst/a.txt")});
  config.insert(config.find("\"Syncitems\""),
                R"("Devices": {"Device": {"id": ")" + std::string(32, 'a') +
                    R"(", "name": "Known", "certFingerprint": ")" + known.fingerprint() +
                    R"(", "sshHostKey": ""}},
  )");
  write_config(config);
  start();
  fs::path const port_file = data_dir() / "devicelink.port";
  ASSERT_TRUE(eventually([&] { return fs::exists(port_file); }, 20s)) << log();
  std::string const port = std::to_string(std::stoi(test_support::read_file(port_file)));
  std::string const before = test_support::read_file(config_file());

  for (int const signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    std::string const name = sigabbrev_np(signal);
    fs::path const pid_file = files.path() / "pair.pid";
    fs::remove(files.path() / "cli.out");
    auto pairing = std::async(std::launch::async, [&] {
      return cli({"pair", "--timeout", "60"}, "", "", pid_file);
    });
    std::string const token = awaited(files.path() / "cli.out", "token: ([0-9a-f]+)");
    ASSERT_FALSE(token.empty()) << name << test_support::read_file(files.path() / "cli.out");
    EXPECT_EQ(awaited(files.path() / "cli.out", "port: ([0-9]+)"), port) << name;
    ASSERT_EQ(::kill(std::stoi(test_support::read_file(pid_file)), signal), 0) << name;
    Outcome const ended = pairing.get();
    EXPECT_EQ(ended.status, 1) << name << ended.err;
    EXPECT_NE(ended.err.find("Interrupted; the pairing window is closed."), std::string::npos)
        << name << ended.err;
    EXPECT_FALSE(fs::exists(data_dir() / "pairing.token")) << name;
    auto const late = phone.tls(static_cast<std::uint16_t>(std::stoi(port)),
                                R"({"type":"pair","token":")" + token + R"(","device":{"id":")" +
                                    std::string(32, 'e') +
                                    R"(","name":"Late","sftpPort":"2222"}})"
                                    "\n");
    EXPECT_EQ(late.reply, "{\"type\":\"error\",\"reason\":\"pairing_closed\"}\n")
        << name << late.reply;
  }
  EXPECT_FALSE(fs::exists(data_dir() / "pairing.done"));
  EXPECT_EQ(test_support::read_file(config_file()), before);
}

// A phone whose pairing was handed over while the configuration could not be written is not
// lost: the hand-over stays, and the next pair writes it into Devices.
TEST_F(Pairing, AHandOverStaysUntilDevicesIsWritten) {
  write_config(config_json({item("local", files / "src/a.txt", files / "dst/a.txt")}));
  test_support::TempDir tools;
  fs::path const library = tools / "fail_rename.so";
  ASSERT_EQ(test_support::run("cc -shared -fPIC -o " + test_support::shell_quoted(library) + " " +
                              test_support::shell_quoted(fs::path(PELLI_SOURCE_DIR) /
                                                         "tests/support/fail_rename.c")),
            0);
  std::string const id(32, 'd');
  fs::path const done = data_dir() / "pairing.done";
  test_support::write_file(done, id + "\nPocket\nFP\n\n");

  Outcome const refused =
      cli({"pair", "--timeout", "5"}, "",
          "LD_PRELOAD=" + test_support::shell_quoted(library) +
              " PELLI_FAIL_RENAME_TO=" + test_support::shell_quoted("*/pellimoravin.json") +
              // The sanitizer runtime wants to come first among the loaded libraries; here it
              // cannot.
              " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"");
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("The configuration was not written"), std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::exists(done));
  EXPECT_EQ(test_support::read_file(config_file()).find(id), std::string::npos);

  Outcome const taken = cli({"pair", "--timeout", "5"});
  EXPECT_EQ(taken.status, 0) << taken.out << taken.err;
  EXPECT_NE(taken.out.find("Paired with Pocket"), std::string::npos) << taken.out;
  EXPECT_NE(test_support::read_file(config_file()).find(id), std::string::npos);
  EXPECT_FALSE(fs::exists(done));
}

}  // namespace
