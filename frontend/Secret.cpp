/*
 * Reads one line from stdin. On a terminal it prompts on stderr and turns echo off only for the
 * read through EchoOff, whose destructor restores the saved settings; a trailing carriage return
 * is dropped.
 */
#include "frontend/Secret.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace frontend {

namespace {

// Echo off for its life; restored even when reading throws.
class EchoOff {
 public:
  EchoOff() {
    // When the settings cannot be read, active_ stays false and the destructor changes nothing.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(EchoOff const&) = delete;
  EchoOff& operator=(EchoOff const&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

std::string read_secret(std::string const& prompt) {
  std::string line;
  if (::isatty(STDIN_FILENO)) {
    std::fprintf(stderr, "%s ", prompt.c_str());
    std::fflush(stderr);
    EchoOff quiet;
    std::getline(std::cin, line);
    std::fprintf(stderr, "\n");
  } else {
    std::getline(std::cin, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace frontend
