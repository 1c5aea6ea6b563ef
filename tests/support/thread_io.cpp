/*
 * Reads one counter from a /proc io file of "key: value" lines. A missing key fails the test and
 * gives 0.
 */
#include "support/thread_io.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace test_support {

namespace {
std::uint64_t counted(char const* file, std::string const& wanted) {
  std::ifstream io(file);
  std::string key;
  std::uint64_t value = 0;
  // Keys keep their colon, as in "syscr:".
  while (io >> key >> value)
    if (key == wanted) return value;
  ADD_FAILURE() << "no " << wanted << " in " << file;
  return 0;
}
}  // namespace

std::uint64_t reads_of_this_thread() { return counted("/proc/thread-self/io", "syscr:"); }

std::uint64_t bytes_written_by_this_process() { return counted("/proc/self/io", "wchar:"); }

}  // namespace test_support
