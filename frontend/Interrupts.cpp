#include "frontend/Interrupts.h"

namespace frontend {

namespace {

volatile std::sig_atomic_t caught = 0;

void on_signal(int) { caught = 1; }

}  // namespace

InterruptScope::InterruptScope(std::initializer_list<int> signals) {
  caught = 0;
  struct sigaction action {};
  action.sa_handler = on_signal;
  // The other threads' calls go on as if no signal had come.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : signals) {
    struct sigaction previous {};
    if (::sigaction(signal, &action, &previous) == 0) previous_.emplace_back(signal, previous);
  }
}

InterruptScope::~InterruptScope() {
  for (auto const& [signal, previous] : previous_) ::sigaction(signal, &previous, nullptr);
}

bool InterruptScope::interrupted() { return caught != 0; }

}  // namespace frontend
