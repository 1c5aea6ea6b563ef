// The configuration's lock: one holder at a time, whether another process or another thread of
// this one asks, while the holder may take it again within its own thread.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/config/ConfigLock.h"
#include "support/temp_dir.h"

namespace {

using KVO_Core::ConfigLock;
using namespace std::chrono_literals;

// Whether another process could take the lock file at once.
bool free_for_another_process(std::string const& lock_file) {
  pid_t const child = ::fork();
  if (child == 0) {
    int const fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool free_for_another_thread(std::filesystem::path const& file) {
  bool held = false;
  std::thread([&] { held = ConfigLock(file, 50ms).held(); }).join();
  return held;
}

TEST(ConfigLockConcurrency, OneHolderAtATimeNestingWithinItsThread) {
  test_support::TempDir dir;
  std::filesystem::path const file = dir / "folder/config.json";
  std::string const lock_file = ConfigLock::file_of(file).string();
  {
    ConfigLock const outer(file, 1s);
    ASSERT_TRUE(outer.held());
    {
      ConfigLock const inner(file, 0ms);
      EXPECT_TRUE(inner.held());
    }
    // Letting go of the inner one keeps the outer one.
    EXPECT_FALSE(free_for_another_process(lock_file));
    EXPECT_FALSE(free_for_another_thread(file));
  }
  EXPECT_TRUE(free_for_another_process(lock_file));
  EXPECT_TRUE(free_for_another_thread(file));

  // One that waits gets it as soon as the holder lets go.
  std::atomic<bool> got{false};
  std::thread waiter;
  {
    ConfigLock const holder(file, 1s);
    ASSERT_TRUE(holder.held());
    waiter = std::thread([&] { got = ConfigLock(file, 60s).held(); });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(got);
  }
  waiter.join();
  EXPECT_TRUE(got);
}

TEST(ConfigLockConcurrency, AnotherProcessHoldingItKeepsUsWaitingUntilItLetsGo) {
  test_support::TempDir dir;
  std::filesystem::path const file = dir / "config.json";
  std::string const lock_file = ConfigLock::file_of(file).string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const child = ::fork();
  if (child == 0) {
    int const fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) _exit(1);
    ::usleep(300 * 1000);
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_FALSE(ConfigLock(file, 0ms).held());
  EXPECT_TRUE(ConfigLock(file, 60s).held());
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

}  // namespace
