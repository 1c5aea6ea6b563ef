// The running services that share this process's configuration: the user's other tessvald
// processes started with the same HOME.
#pragma once

#include <sys/types.h>

#include <vector>

namespace KVO_Core {

// In ascending order; never this process.
std::vector<pid_t> service_processes();

}  // namespace KVO_Core
