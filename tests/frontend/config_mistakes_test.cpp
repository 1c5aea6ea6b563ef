// What the front end tells of a configuration file edited by hand: every value or entry the
// reading could not use is an error that `status` counts and names, the lists show a refused
// account or device with its reason, two items of one name can each be mended, and a password
// written into an address is shown nowhere.
#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

class ConfigMistakes : public FrontEnd {
 protected:
  fs::path source() const { return files / "src"; }
  fs::path target() const { return files / "dst"; }

  // A configuration with one good item, `settings` added to its settings and `sections` (each
  // ending in a comma) before its items.
  std::string config_with(std::string const& settings, std::string const& sections) const {
    std::string config = config_with_bin({tree_item("good", source(), target())}, settings);
    config.insert(config.find("\n  \"Syncitems\""), sections);
    return config;
  }

  void start_synced() {
    test_support::write_file(source() / "a.txt", "alpha");
    start();
    ASSERT_TRUE(eventually([&] { return test_support::read_file(target() / "a.txt") == "alpha"; }))
        << log();
  }
};

TEST_F(ConfigMistakes, StatusCountsAndNamesEveryPartTheReadingRefused) {
  write_config(config_with(R"(, "RecycleBinDays": "30d")", R"(
  "SshAccounts": [{"name": "nas", "host": "127.0.0.1", "user": "u", "port": "22"}],
  "Devices": [{"id": "NOT-HEX", "name": "old phone", "certFingerprint": "ab"}],)"));
  start_synced();

  Outcome const status = cli({"status", "--verbose"});
  EXPECT_EQ(status.status, 1) << status.out << status.err;
  for (char const* named : {"RecycleBinDays", "30d", "nas", "\"password\"", "NOT-HEX", "3 errors"})
    EXPECT_NE(status.out.find(named), std::string::npos) << named << "\n" << status.out;
  Outcome const json = cli({"status", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("RecycleBinDays"), std::string::npos) << json.out;

  Outcome const accounts = cli({"account", "list"});
  EXPECT_EQ(accounts.status, 0) << accounts.err;
  EXPECT_NE(accounts.out.find("nas"), std::string::npos) << accounts.out;
  EXPECT_NE(accounts.out.find("refused"), std::string::npos) << accounts.out;
  EXPECT_NE(accounts.out.find("\"password\""), std::string::npos) << accounts.out;
  Outcome const devices = cli({"device", "list"});
  EXPECT_NE(devices.out.find("NOT-HEX"), std::string::npos) << devices.out;
  EXPECT_NE(devices.out.find("refused"), std::string::npos) << devices.out;
  EXPECT_EQ(cli({"status", "good"}).status, 1) << "the file needs mending whatever is asked";
  EXPECT_EQ(terminate(), 0);
}

// "Verbose" names no level: the default stands (Info lines are written), the reading says so,
// and a command's write keeps the person's text.
TEST_F(ConfigMistakes, ALogLevelThatNamesNoLevelIsToldAndKeptAsWritten) {
  std::string config = config_with("", "");
  config.insert(config.find("\n  \"Syncitems\""), R"(
  "Logging": {"LogLevel": "Verbose"},)");
  write_config(config);
  start_synced();
  EXPECT_TRUE(eventually([&] { return !lines_at("Info").empty(); })) << log();
  Outcome const status = cli({"status"});
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("\"LogLevel\" is \"Verbose\""), std::string::npos) << status.out;

  ASSERT_EQ(cli({"item", "set", "good", "SyncCycle=2"}).status, 0) << log();
  EXPECT_NE(test_support::read_file(config_file()).find("\"LogLevel\": \"Verbose\""),
            std::string::npos)
      << test_support::read_file(config_file());
  EXPECT_EQ(terminate(), 0);
}

// Two entries of one name, as an editor's copy and paste leaves them: neither runs, status tells
// both, and each is reached by its place among the entries of the name.
TEST_F(ConfigMistakes, TwoItemsOfOneNameAreRefusedAndEachCanBeMended) {
  test_support::write_file(files / "one/a.txt", "one");
  test_support::write_file(files / "two/a.txt", "two");
  std::string config = config_with_bin({tree_item("good", source(), target()),
                                        tree_item("docs", files / "one", files / "one_dst"),
                                        tree_item("docs", files / "two", files / "two_dst")});
  write_config(config);
  start_synced();
  Outcome const status = cli({"status"});
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_EQ(count_of(status.out, "docs: Not run: "), 2u) << status.out;
  EXPECT_NE(status.out.find("--entry"), std::string::npos) << status.out;

  // Without the place the command cannot tell which is meant.
  Outcome const unclear = cli({"item", "set", "docs", "name=papers"});
  EXPECT_NE(unclear.status, 0) << unclear.out;
  EXPECT_NE(unclear.err.find("--entry"), std::string::npos) << unclear.err;
  EXPECT_EQ(cli({"item", "remove", "docs", "--yes"}).status, 1);
  // Renamed, yet still named as the other: refused too.
  EXPECT_NE(cli({"item", "set", "docs", "--entry", "1", "wildcard=*"}).status, 0);

  Outcome const renamed = cli({"item", "set", "docs", "--entry", "2", "name=papers", "--create"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  ASSERT_TRUE(eventually([&] {
    return test_support::read_file(files / "one_dst/a.txt") == "one" &&
           test_support::read_file(files / "two_dst/a.txt") == "two";
  })) << log();
  EXPECT_EQ(cli({"status", "papers"}).status, 0);
  EXPECT_EQ(terminate(), 0);
}

// A key written by hand in another case is refused with the advice to set it: setting it replaces
// the misspelled key, and the entry is read again.
TEST_F(ConfigMistakes, SettingAKeyWrittenInAnotherCaseMendsTheEntry) {
  test_support::write_file(files / "c/a.txt", "c");
  std::string config = config_with_bin(
      {tree_item("good", source(), target()), tree_item("cased2", files / "c", files / "c_dst")});
  std::string const flag = R"("twoWaySync": "false")";
  std::size_t const second = config.find(flag, config.find("cased2"));
  ASSERT_NE(second, std::string::npos) << config;
  config.replace(second, flag.size(), R"("TwoWaySync": "true")");
  write_config(config);
  Outcome const refused = cli({"status", "cased2"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("twoWaySync"), std::string::npos) << refused.out;

  Outcome const set = cli({"item", "set", "cased2", "twoWaySync=true", "--create"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  std::string const written = test_support::read_file(config_file());
  EXPECT_EQ(written.find("TwoWaySync"), std::string::npos) << written;
  Outcome const shown = cli({"item", "show", "cased2"});
  EXPECT_EQ(shown.status, 0) << shown.out << shown.err;
  EXPECT_NE(shown.out.find("twoWaySync"), std::string::npos) << shown.out;
  Outcome const status = cli({"status", "cased2"});
  EXPECT_EQ(status.out.find("Not run"), std::string::npos) << status.out;
}

TEST_F(ConfigMistakes, OneOfTwoItemsOfOneNameIsRemovedByItsPlace) {
  test_support::write_file(files / "one/a.txt", "one");
  test_support::write_file(files / "two/a.txt", "two");
  write_config(config_with_bin({tree_item("good", source(), target()),
                                tree_item("docs", files / "one", files / "one_dst"),
                                tree_item("docs", files / "two", files / "two_dst")}));
  start_synced();
  Outcome const removed = cli({"item", "remove", "docs", "--entry", "1", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  ASSERT_TRUE(eventually([&] { return test_support::read_file(files / "two_dst/a.txt") == "two"; }))
      << log();
  EXPECT_FALSE(fs::exists(files / "one_dst"));
  std::string const file = test_support::read_file(config_file());
  EXPECT_EQ(file.find((files / "one").string() + "\""), std::string::npos) << file;
  EXPECT_EQ(terminate(), 0);
}

// The user-information part of an address is the password's place: the refusal shows "user:***@"
// instead, and an account written by hand with one is refused with the command that stores the
// password properly; the log, the listing and the status show the password nowhere.
TEST_F(ConfigMistakes, APasswordInAnAddressIsShownNowhere) {
  std::string const address = "http://davuser:SECRETPW@127.0.0.1:9/dav/";
  Outcome const add = cli({"account", "add", "webdav", "dav", "--url", address}, "pw\n");
  EXPECT_NE(add.status, 0);
  EXPECT_NE(add.err.find("http://davuser:***@127.0.0.1:9/dav/"), std::string::npos) << add.err;

  // Written by hand, and used by an item whose passes cannot reach it.
  std::string config =
      config_with_bin({tree_item("good", source(), target()), tree_item("up", source(), "dav:/b")});
  config.insert(config.find("\"target\": \"dav:"), "\"targetType\": \"ssh\", ");
  config.insert(config.find("\n  \"Syncitems\""), R"(
  "SshAccounts": [{"name": "dav", "host": "", "user": "davuser", "port": "22",
    "password": "pw", "url": ")" + address + R"("}],)");
  write_config(config);
  Outcome const list = cli({"account", "list"});
  EXPECT_NE((list.out + list.err).find("pellimoravin account set dav --password"),
            std::string::npos)
      << list.out << list.err;
  start_synced();
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("good")); })) << log();
  Outcome const status = cli({"status", "--verbose", "--json"});
  for (std::string const& text : {add.out, add.err, list.out, list.err, log(), status.out})
    EXPECT_EQ(text.find("SECRETPW"), std::string::npos) << text;
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
