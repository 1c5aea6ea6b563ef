#include "platform/Processors.h"

#include <sched.h>

#include <thread>

namespace platform {

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  unsigned const online = std::thread::hardware_concurrency();
  return online > 0 ? online : 1;
}

}  // namespace platform
