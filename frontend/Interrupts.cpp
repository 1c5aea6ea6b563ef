#include "frontend/Interrupts.h"

namespace frontend {

namespace {

volatile std::sig_atomic_t caught = 0;
// Scopes open on the main thread, the only one that makes them.
int open_scopes = 0;

void on_signal(int) { caught = 1; }

}  // namespace

InterruptScope::InterruptScope() {
  if (open_scopes++ > 0) return;
  caught = 0;
  struct sigaction action {};
  action.sa_handler = on_signal;
  // The other threads' calls go on as if no signal had come.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) == 0) previous_.emplace_back(signal, previous);
  }
}

InterruptScope::~InterruptScope() {
  --open_scopes;
  for (auto const& [signal, previous] : previous_) ::sigaction(signal, &previous, nullptr);
}

bool InterruptScope::interrupted() const { return caught != 0; }

}  // namespace frontend
