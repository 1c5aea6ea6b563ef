// Asking for a password or a secret without showing it.
#pragma once

#include <string>

namespace frontend {

// On a terminal: prints `prompt` on stderr and reads a line with echo off. Otherwise: reads the
// first line of standard input (for scripts). The line feed is not part of the result.
std::string read_secret(std::string const& prompt);

}  // namespace frontend
