// The running service's sign of life: a file in the status folder whose time the daemon loop
// refreshes every second. A front end reads its age to tell a service that is stuck (halted, or
// its loop held up) from one that runs.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "utilities/FailureReasons.h"

namespace KVO_Core::heartbeat {

inline constexpr char const* FILE_NAME = "service.heartbeat";
// A sign older than this: the service does not respond. Far above the loop's one second, so
// that a loaded machine never makes a running service look stuck.
inline constexpr std::chrono::seconds STALE_AFTER{30};

using TimePoint = std::chrono::system_clock::time_point;

// "service.heartbeat" in the status folder beside the configuration file.
std::filesystem::path path();
// Sets the file's time to now, making the file (durably, with its folder) when it is missing; a
// link standing there is touched itself, never followed. 0 when done, else the write reason.
Utilities::FilesystemUtil::FileInfoResult beat(std::filesystem::path const& file);
// The time of the last sign; none when there is no file.
std::optional<TimePoint> last_beat(std::filesystem::path const& file);
// Whether a service whose last sign is `last` responds at `now`: it gave one, no more than
// STALE_AFTER ago (a sign ahead of the clock counts as fresh).
bool responding(std::optional<TimePoint> last, TimePoint now);

}  // namespace KVO_Core::heartbeat
