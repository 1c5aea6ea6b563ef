// Signals that would end a command, caught while a scope lives, so that a command that waits (a
// pass, a pairing window, a login) finishes what it holds open on its own way out instead of
// dying in it.
#pragma once

#include <csignal>
#include <utility>
#include <vector>

namespace frontend {

class InterruptScope {
 public:
  // Catches Ctrl-C, kill, a closed terminal and Ctrl-\ until the scope ends, then puts back the
  // handlers there were. A caught signal only sets the flag, which the outermost scope starts
  // cleared; a scope inside another shares it.
  InterruptScope();
  ~InterruptScope();
  InterruptScope(InterruptScope const&) = delete;
  InterruptScope& operator=(InterruptScope const&) = delete;

  // One of the signals came since the outermost scope began.
  bool interrupted() const;

 private:
  std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace frontend
