/*
 * Zeroes soft and hard core-file limits, reporting whether setrlimit succeeded.
 */
#include "platform/CoreDumps.h"

#include <sys/resource.h>

namespace platform {

bool forbid_core_dumps() {
  rlimit const none{0, 0};
  return ::setrlimit(RLIMIT_CORE, &none) == 0;
}

}  // namespace platform
