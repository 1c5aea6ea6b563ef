// Other running processes of a program, found through /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// The processes other than this one whose command name is `name` and whose real user is `uid`,
// in ascending order; empty when /proc cannot be read. Never throws.
std::vector<pid_t> processes_named(std::string const& name, uid_t uid);
// The value of the environment variable `variable` that the process started with; none when it
// has none or its environment cannot be read (another user's, or the process ended).
std::optional<std::string> environment_value(pid_t pid, std::string const& variable);

}  // namespace platform
