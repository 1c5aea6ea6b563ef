// The service and the command hold decrypted passwords and tokens: neither may leave a core dump,
// whatever core-file limit it was started with.
#include <sys/resource.h>

#include <future>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

// The soft and hard core-file limits of a process, as /proc lists them ("0 0" for none).
std::string core_limits(pid_t pid) {
  std::istringstream in(test_support::read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max core file size", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max core file size").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

TEST_F(FrontEnd, NeitherTheServiceNorACommandMayLeaveACoreDump) {
  rlimit const unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &unlimited) != 0) GTEST_SKIP() << "the core limit cannot be raised";
  write_config(config_with_bin({}));
  start();
  ASSERT_TRUE(eventually([&] { return handles_sigterm(); }, 20s)) << log();
  EXPECT_EQ(core_limits(pid), "0 0");

  // A command that waits: a pairing window.
  fs::path const pid_file = files.path() / "pair.pid";
  auto pairing = std::async(std::launch::async, [&] {
    return cli({"pair", "--timeout", "60"}, "", "", pid_file);
  });
  ASSERT_TRUE(eventually(
      [&] {
        return test_support::read_file(files.path() / "cli.out").find("token:") !=
               std::string::npos;
      },
      60s))
      << test_support::read_file(files.path() / "cli.err");
  pid_t const command = std::stoi(test_support::read_file(pid_file));
  EXPECT_EQ(core_limits(command), "0 0");
  ASSERT_EQ(::kill(command, SIGINT), 0);
  EXPECT_EQ(pairing.get().status, 1);
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
