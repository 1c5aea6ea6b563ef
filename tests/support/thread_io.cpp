#include "support/thread_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace test_support {

std::uint64_t reads_of_this_thread() {
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "syscr:") return value;
  ADD_FAILURE() << "no syscr in /proc/thread-self/io";
  return 0;
}

}  // namespace test_support
