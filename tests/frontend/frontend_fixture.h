// Runs the pellimoravin command beside the real service, both with HOME in a temporary folder.
#pragma once

#include <string>
#include <vector>

#include "daemon/service_fixture.h"
#include "support/fake_cloud.h"

namespace frontend_test {

using namespace service_test;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Gives the configuration a Google Drive account "gd" on the fake store at `base`, logged in
// with the refresh token "refresh-1", and makes the side that names it a remote one.
inline void with_drive_account(std::string& config, std::string const& base) {
  config.insert(config.find("\n  \"Syncitems\""),
                R"(
  "SshAccounts": [{"name": "gd", "host": "", "user": "", "port": "22", "password": "refresh-1",
    "googleDrive": "true", "url": ")" +
                    base + R"("}],)");
  config.insert(config.find("\"target\": \"gd:"), "\"targetType\": \"ssh\", ");
}

// The fake cloud store with a token endpoint that rotates refresh tokens and revokes the old
// ones, and the environment that points a command at it.
struct RotatingCloud {
  RotatingCloud() {
    if (cloud.started()) cloud.control("config", R"({"rotate": true, "rotate_revokes": true})");
  }
  std::string env() const {
    return "PELLI_TEST_OAUTH_BASE=" + cloud.base() + " PELLI_GOOGLE_CLIENT_ID=test-client";
  }
  test_support::TempDir dir;
  test_support::FakeCloud cloud{dir.path()};
};

class FrontEnd : public Service {
 protected:
  // The command with `args`, `input` on its standard input, English texts and this HOME.
  Outcome cli(std::vector<std::string> const& args, std::string const& input = "",
              std::string const& env = "") const {
    fs::path const out = files.path() / "cli.out";
    fs::path const err = files.path() / "cli.err";
    fs::path const in = files.path() / "cli.in";
    test_support::write_file(in, input);
    std::string command = "env -u XDG_CACHE_HOME HOME=" + test_support::shell_quoted(home.path()) +
                          " LANGUAGE=en " + env + " " PELLI_BINARY_DIR "/bin/pellimoravin";
    for (std::string const& arg : args) command += " " + test_support::shell_quoted(arg);
    command += " <" + test_support::shell_quoted(in) + " >" + test_support::shell_quoted(out) +
               " 2>" + test_support::shell_quoted(err);
    Outcome outcome;
    outcome.status = test_support::run(command);
    outcome.out = test_support::read_file(out);
    outcome.err = test_support::read_file(err);
    return outcome;
  }

  // One one-way tree item "up" from a local folder holding a.txt to `target` on an account, put
  // into the configuration the commands wrote.
  void configure_upload(std::string const& target) {
    test_support::write_file(files / "up/a.txt", "alpha");
    std::string config = test_support::read_file(config_file());
    std::string const items = R"("Syncitems": {"Syncitem": {"name": "up", "type": "Verzeichnisbaum",
    "source": ")" + json_text((files / "up").string()) +
                              R"(", "targetType": "ssh", "target": ")" + json_text(target) +
                              R"(", "wildcard": "", "SyncCycle": "3600", "syncflags": {
    "delAftercopy": "false", "twoWaySync": "false", "copyWhenTargetNewer": "false",
    "fatherSonPrinciple": "false", "enabled": "true"}}},
)";
    config.insert(config.find("\"SshAccounts\""), items);
    write_config(config);
  }

  // The bin of these tests, in the test's folder.
  fs::path bin() const { return files.path() / "bin"; }

  // A configuration whose settings put the bin in the test's folder.
  std::string config_with_bin(std::vector<Item> const& items,
                              std::string const& extra_settings = "") const {
    return config_json(items, R"(, "DeleteMode": "RecycleBin", "RecycleBinPath": ")" +
                                  json_text(bin().string()) + "\"" + extra_settings);
  }
};

}  // namespace frontend_test
