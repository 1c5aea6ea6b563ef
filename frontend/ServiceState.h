// Whether the service runs for this user, and whether a pass of it is running now.
#pragma once

#include <sys/types.h>

#include <vector>

namespace frontend {

struct ServiceState {
  std::vector<pid_t> processes;  // the user's running service processes
  bool pass_running = false;     // someone holds the service's pass lock now
};

ServiceState service_state();

}  // namespace frontend
