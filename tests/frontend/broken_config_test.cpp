// A configuration that cannot be read, or is not there yet: the commands look and say why, the
// service alone mails about it.
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "frontend/frontend_fixture.h"
#include "support/smtp_server.h"

namespace {

using namespace frontend_test;

class BrokenConfig : public FrontEnd {
 protected:
  // Settings and a Logging section that mails fatal errors to `server`, then `rest` (members
  // with a leading comma).
  static std::string mailing_config(test_support::SmtpServer const& server,
                                    std::string const& rest) {
    return R"({"Settings": {"StartMinimzed": "false", "MinimizeInsteadOfClose": "false", )"
           R"("Autostart": "false", "StartSyncAtStart": "false", "Language": "en"},
  "Logging": {"NotifyEmailActive": "true", "NotifyEmail": "admin@example.org", )"
           R"("SmtpServer": "localhost", "SmtpPort": ")" +
           std::to_string(server.port()) +
           R"(", "SmtpUser": "mailuser", "SmtpPassword": "mailpass", )"
           R"("SmtpFrom": "daemon@example.org"})" +
           rest + "}\n";
  }
};

// The service mails the cause once; looks at the same broken file mail nothing, and the
// service reading it again unchanged does not mail it again.
TEST_F(BrokenConfig, OnlyTheServiceMailsACauseAndOnlyOnce) {
  test_support::SmtpServer server(files / "smtp", "starttls");
  ASSERT_TRUE(server.started());
  test_support::ScopedEnv trust("SSL_CERT_FILE", server.ca().c_str());
  std::string const broken = mailing_config(server, R"(, "Syncitems": "none yet")");
  write_config(broken);
  start();
  ASSERT_TRUE(eventually([&] { return !server.mails().empty(); }, 60s)) << log();

  for (auto const& look : {std::vector<std::string>{"status"},
                           {"status", "--json"},
                           {"item", "list"},
                           {"account", "list"}}) {
    Outcome const seen = cli(look);
    EXPECT_NE(seen.status, 0) << look[0] << ": " << seen.out << seen.err;
  }
  write_config(broken);
  ASSERT_TRUE(eventually([&] { return log_count("Configuration read again:") == 1; }, 60s))
      << log();
  EXPECT_EQ(server.mails().size(), 1u) << log();
  EXPECT_EQ(terminate(), 0);
}

// Whether `text` is one JSON object; its "configuration" member's "error" in `error`.
bool json_object(std::string const& text, std::string& error) {
  try {
    boost::property_tree::ptree tree;
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
    error = tree.get<std::string>("configuration.error", "");
    return true;
  } catch (std::exception const&) {
    return false;
  }
}

// Before the first item there is nothing wrong: the lists are empty, status says what makes
// the first item and exits as for a stopped service.
TEST_F(BrokenConfig, NoConfigurationYetIsNoFailure) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  for (Case const& c : {Case{{"status"}, 3}, Case{{"status", "--json"}, 3},
                        Case{{"item", "list"}, 0}, Case{{"account", "list"}, 0}}) {
    Outcome const seen = cli(c.args);
    EXPECT_EQ(seen.status, c.status) << c.args[0] << ": " << seen.out << seen.err;
  }
  Outcome const status = cli({"status"});
  EXPECT_NE(status.out.find("The service is not running"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("There is no configuration yet: " + config_file().string()),
            std::string::npos)
      << status.out << status.err;
  std::string error;
  EXPECT_TRUE(json_object(cli({"status", "--json"}).out, error));
  EXPECT_FALSE(fs::exists(config_file()));
}

// A file that cannot be read: status names the place in the file and the log, says whether the
// service runs, and --json is JSON all the same.
TEST_F(BrokenConfig, StatusSaysWhereAndWhatRuns) {
  write_config(R"({"Settings": {"Language": "en"},
  "Syncitems": {"Syncitem": {"name": "x",}}}
)");
  Outcome const stopped = cli({"status"});
  EXPECT_EQ(stopped.status, 1) << stopped.out << stopped.err;
  std::string const all = stopped.out + stopped.err;
  EXPECT_NE(stopped.out.find("The service is not running"), std::string::npos) << all;
  EXPECT_NE(all.find(config_file().string() + ":2:"), std::string::npos) << all;
  EXPECT_NE(all.find(log_file().string()), std::string::npos) << all;

  Outcome const json = cli({"status", "--json"});
  EXPECT_EQ(json.status, 1) << json.out << json.err;
  std::string error;
  ASSERT_TRUE(json_object(json.out, error)) << json.out << json.err;
  EXPECT_NE(error.find(config_file().string() + ":2:"), std::string::npos) << json.out;

  start();
  ASSERT_TRUE(eventually(
      [&] { return cli({"status"}).out.find("The service is running (process ") == 0; }, 60s))
      << cli({"status"}).out;
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
