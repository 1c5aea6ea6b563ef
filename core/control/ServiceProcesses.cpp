#include "core/control/ServiceProcesses.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/ProcessList.h"

namespace KVO_Core {

std::vector<pid_t> service_processes() {
  char const* home = std::getenv("HOME");
  std::string const own_home = home ? home : "";
  std::vector<pid_t> found;
  // Services of other HOMEs keep other configurations: they are no concern of this one.
  for (pid_t pid : platform::processes_named("tessvald", ::getuid()))
    if (platform::environment_value(pid, "HOME").value_or("") == own_home) found.push_back(pid);
  return found;
}

}  // namespace KVO_Core
