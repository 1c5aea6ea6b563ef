// Signals that would end a command, caught while a scope lives, so that the command finishes
// what it holds open (a pass, a pairing window) on its own way out instead of dying in it.
#pragma once

#include <csignal>
#include <initializer_list>
#include <utility>
#include <vector>

namespace frontend {

class InterruptScope {
 public:
  // Catches `signals` until the scope ends, then puts back the handlers there were. A caught
  // signal only sets the flag, which starts cleared. One scope at a time.
  explicit InterruptScope(std::initializer_list<int> signals);
  ~InterruptScope();
  InterruptScope(InterruptScope const&) = delete;
  InterruptScope& operator=(InterruptScope const&) = delete;

  // One of the signals came since the scope began.
  static bool interrupted();

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace frontend
