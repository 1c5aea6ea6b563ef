// Runs the pellimoravin command beside the real service, both with HOME in a temporary folder.
#pragma once

#include <fcntl.h>
#include <poll.h>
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

namespace frontend_test {

using namespace service_test;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class FrontEnd : public Service {
 protected:
  // The command with `args`, `input` on its standard input, English texts and this HOME.
  Outcome cli(std::vector<std::string> const& args, std::string const& input = "",
              std::string const& env = "") const {
    fs::path const in = files.path() / "cli.in";
    test_support::write_file(in, input);
    Outcome outcome;
    outcome.status =
        test_support::run(command_line(args, env) + " <" + test_support::shell_quoted(in));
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
    test_support::write_file(err_file(), "");
    int terminal = -1;
    pid_t const child = start_on_terminal(command_line(args, ""), false, terminal);
    if (child < 0) return outcome;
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
    bool const done = eventually(over, 120s);
    outcome.status = exit_status(child, done, status);
    ::close(terminal);
    outcome.out = test_support::read_file(out_file());
    outcome.err = test_support::read_file(err_file());
    return outcome;
  }

  // The command with a terminal as its standard output (and input), as a person watches it:
  // `out` is all it wrote there, redrawn lines and escape sequences included. Status -1 when it
  // never ended.
  Outcome cli_to_terminal(std::vector<std::string> const& args) const {
    Outcome outcome;
    int terminal = -1;
    pid_t const child = start_on_terminal(
        invocation(args, "") + " 2>" + test_support::shell_quoted(err_file()), true, terminal);
    if (child < 0) return outcome;
    int status = 0;
    bool ended = false;
    auto const end = std::chrono::steady_clock::now() + 180s;
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{terminal, POLLIN, 0};
      if (::poll(&ready, 1, 100) > 0) {
        char buffer[4096];
        ssize_t const got = ::read(terminal, buffer, sizeof buffer);
        // Once the command and its terminal side are gone, reading fails (EIO).
        if (got > 0) {
          outcome.out.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
      }
      if (ended) break;
      ended = ::waitpid(child, &status, WNOHANG) == child;
    }
    outcome.status = exit_status(child, ended, status);
    ::close(terminal);
    outcome.err = test_support::read_file(err_file());
    return outcome;
  }

  // Runs the shell command in a session of its own on a new pseudo-terminal: its standard input,
  // and with `output` its standard output too. The child, -1 when none started; `terminal` is
  // the side to read and type at, for the caller to close.
  static pid_t start_on_terminal(std::string const& command, bool output, int& terminal) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0) return -1;
    if (::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      ::close(terminal);
      return -1;
    }
    std::string const side = ::ptsname(terminal);
    pid_t const child = ::fork();
    if (child == 0) {
      ::setsid();
      int const own = ::open(side.c_str(), O_RDWR);
      if (own < 0 || ::dup2(own, 0) < 0 || (output && ::dup2(own, 1) < 0)) _exit(126);
      execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
      _exit(127);
    }
    if (child < 0) ::close(terminal);
    return child;
  }

  // The exit status of a child that `ended` with `status`; one that did not is killed: -1.
  static int exit_status(pid_t child, bool ended, int status) {
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    return invocation(args, env) + " >" + test_support::shell_quoted(out_file()) + " 2>" +
           test_support::shell_quoted(err_file());
  }
  std::string invocation(std::vector<std::string> const& args, std::string const& env) const {
    std::string command = "env -u XDG_CACHE_HOME HOME=" + test_support::shell_quoted(home.path()) +
                          " LANGUAGE=en " + env + " " PELLI_BINARY_DIR "/bin/pellimoravin";
    for (std::string const& arg : args) command += " " + test_support::shell_quoted(arg);
    return command;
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
