// How many processors this process may run on.
#pragma once

namespace platform {

// The processors of the process's affinity mask (a `taskset` or a cgroup's cpuset narrows it);
// the processors online when the mask cannot be read. At least 1.
unsigned usable_processors();

}  // namespace platform
