#include "frontend/ServiceState.h"

#include <unistd.h>

#include "core/control/ServiceProcesses.h"
#include "core/control/SyncArbiter.h"

namespace frontend {

ServiceState service_state() {
  ServiceState state;
  state.processes = KVO_Core::service_processes();
  // Asked from the foreground side: true while a background pass holds its lock.
  KVO_Core::SyncArbiter probe(KVO_Core::SyncRole::Foreground);
  state.pass_running = probe.other_side_active();
  return state;
}

}  // namespace frontend
