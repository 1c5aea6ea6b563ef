// Runs the pellimoravin command beside the real service, both with HOME in a temporary folder.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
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
  // The command with `args`, `input` on its standard input, English texts and this HOME; its
  // process id is written to `pid_file` when one is named.
  Outcome cli(std::vector<std::string> const& args, std::string const& input = "",
              std::string const& env = "", fs::path const& pid_file = {}) const {
    fs::path const in = files.path() / "cli.in";
    test_support::write_file(in, input);
    std::string const prefix =
        pid_file.empty() ? "" : "echo $$ >" + test_support::shell_quoted(pid_file) + "; exec ";
    Outcome outcome;
    outcome.status =
        test_support::run(prefix + command_line(args, env) + " <" + test_support::shell_quoted(in));
    outcome.out = test_support::read_file(out_file());
    outcome.err = test_support::read_file(err_file());
    return outcome;
  }

  // The command with a terminal on its standard input, as a person runs it: once it asks (a
  // line ending in "[y/N]"), `while_asked` runs and then `answer` is typed. Status -1 when it
  // never ended.
  Outcome cli_on_terminal(std::vector<std::string> const& args,
                          std::function<void()> const& while_asked,
                          std::string const& answer) const {
    Outcome outcome;
    int const terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return outcome;
    std::string const side = ::ptsname(terminal);
    std::string const command = command_line(args, "");
    test_support::write_file(err_file(), "");
    pid_t const child = ::fork();
    if (child == 0) {
      ::setsid();
      int const in = ::open(side.c_str(), O_RDWR);
      if (in < 0 || ::dup2(in, 0) < 0) _exit(126);
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    bool ended = false;
    auto const over = [&] {
      ended = ended || ::waitpid(child, &status, WNOHANG) == child;
      return ended;
    };
    bool const asked = eventually(
        [&] {
          return over() || test_support::read_file(err_file()).find("[y/N]") != std::string::npos;
        },
        120s);
    if (asked && !ended) {
      while_asked();
      std::string const typed = answer + "\n";
      EXPECT_EQ(::write(terminal, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    }
    if (!eventually(over, 120s)) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    } else if (WIFEXITED(status)) {
      outcome.status = WEXITSTATUS(status);
    }
    ::close(terminal);
    outcome.out = test_support::read_file(out_file());
    outcome.err = test_support::read_file(err_file());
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

  fs::path out_file() const { return files.path() / "cli.out"; }
  fs::path err_file() const { return files.path() / "cli.err"; }

  // The command line with English texts and this HOME, its output going to the two files.
  std::string command_line(std::vector<std::string> const& args, std::string const& env) const {
    std::string command = "env -u XDG_CACHE_HOME HOME=" + test_support::shell_quoted(home.path()) +
                          " LANGUAGE=en " + env + " " PELLI_BINARY_DIR "/bin/pellimoravin";
    for (std::string const& arg : args) command += " " + test_support::shell_quoted(arg);
    return command + " >" + test_support::shell_quoted(out_file()) + " 2>" +
           test_support::shell_quoted(err_file());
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
