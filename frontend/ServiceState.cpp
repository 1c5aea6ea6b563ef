#include "frontend/ServiceState.h"

#include <unistd.h>

#include "core/control/Heartbeat.h"
#include "core/control/ServiceProcesses.h"
#include "core/control/SyncArbiter.h"

namespace frontend {

ServiceState service_state() {
  ServiceState state;
  state.processes = KVO_Core::service_processes();
  // Asked from the foreground side: true while a background pass holds its lock.
  KVO_Core::SyncArbiter probe(KVO_Core::SyncRole::Foreground);
  state.pass_running = probe.other_side_active();
  state.last_sign = KVO_Core::heartbeat::last_beat(KVO_Core::heartbeat::path());
  state.stuck = !state.processes.empty() &&
                !KVO_Core::heartbeat::responding(state.last_sign, std::chrono::system_clock::now());
  return state;
}

}  // namespace frontend
