// What the kernel counts of this thread's or this process's input and output (/proc/*/io), for
// tests that hold a reading or a pass to a number of calls or bytes.
#pragma once

#include <cstdint>

namespace test_support {

// Read calls made by this thread so far.
std::uint64_t reads_of_this_thread();
// Bytes this process, all its threads, passed to write calls so far.
std::uint64_t bytes_written_by_this_process();

}  // namespace test_support
