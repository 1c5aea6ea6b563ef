/*
 * Returns the shipped stall limit, or in test builds a positive override from the environment.
 */
#include "core/cloud/StallLimit.h"

#include <cstdlib>

namespace KVO_Core {

long stall_seconds(long shipped) {
#ifdef PELLI_TEST_ENDPOINTS
  if (char const* text = std::getenv("PELLI_TEST_STALL_SECONDS")) {
    // Text that is not a number parses as 0 and, like a negative value, keeps the shipped limit.
    long const seconds = std::strtol(text, nullptr, 10);
    if (seconds > 0) return seconds;
  }
#endif
  return shipped;
}

}  // namespace KVO_Core
