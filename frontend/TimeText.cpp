/*
 * Formats system-clock times as UTC calendar text through one helper, so plain output and JSON
 * output differ only in their strftime pattern.
 */
#include "frontend/TimeText.h"

#include <ctime>

namespace frontend {

namespace {

std::string formatted(std::chrono::system_clock::time_point when, char const* format) {
  std::time_t const seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  // A time that gmtime_r cannot split into calendar fields prints as "?".
  if (!::gmtime_r(&seconds, &parts)) return "?";
  char text[40];
  std::size_t const length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

}  // namespace

std::string time_text(std::chrono::system_clock::time_point when) {
  return formatted(when, "%Y-%m-%d %H:%M:%S UTC");
}

std::string time_json(std::chrono::system_clock::time_point when) {
  return formatted(when, "%Y-%m-%dT%H:%M:%SZ");
}

}  // namespace frontend
