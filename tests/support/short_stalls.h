// Servers that stop answering given up after a few seconds instead of the shipped 15 (SSH) and
// 60 (HTTP), in this process and in the services it starts meanwhile, and a test's time bounds
// scaled to match. Needs a build with PELLI_TEST_ENDPOINTS, which reads the variable at every
// connection and request.
#pragma once

#include <chrono>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

class ShortStalls {
 public:
  static constexpr long seconds = 5;

  // A bound stated for the shipped SSH time-out, in the same proportion to the short one.
  static std::chrono::milliseconds ssh(std::chrono::seconds shipped_bound) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(shipped_bound) * seconds / 15;
  }

 private:
  ScopedEnv env_{"PELLI_TEST_STALL_SECONDS", std::to_string(seconds).c_str()};
};

}  // namespace test_support
