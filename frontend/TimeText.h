// Times as the front end prints them: UTC, to the second.
#pragma once

#include <chrono>
#include <string>

namespace frontend {

// "2026-12-11 16:40:05 UTC".
std::string time_text(std::chrono::system_clock::time_point when);
// "2026-12-11T16:40:05Z", for --json outputs.
std::string time_json(std::chrono::system_clock::time_point when);

}  // namespace frontend
