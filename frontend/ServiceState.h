// Whether the service runs for this user, whether it responds, and whether a pass of it is
// running now.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <vector>

namespace frontend {

struct ServiceState {
  std::vector<pid_t> processes;  // the user's running service processes
  bool pass_running = false;     // someone holds the service's pass lock now
  // The service's last sign of life; none when it never gave one.
  std::optional<std::chrono::system_clock::time_point> last_sign;
  // A process runs but its sign is missing or stale: it is halted or stuck.
  bool stuck = false;
};

ServiceState service_state();

}  // namespace frontend
