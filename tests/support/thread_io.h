// What the kernel counts of this thread's input and output (/proc/thread-self/io), for tests that
// hold a reading to a number of calls.
#pragma once

#include <cstdint>

namespace test_support {

// Read calls made by this thread so far.
std::uint64_t reads_of_this_thread();

}  // namespace test_support
