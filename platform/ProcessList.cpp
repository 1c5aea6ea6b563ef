#include "platform/ProcessList.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>

namespace platform {

namespace {

// The kernel cuts command names to 15 bytes; a longer name is compared by that prefix.
constexpr std::size_t COMM_LENGTH = 15;

bool read_first_line(std::filesystem::path const& file, std::string& line) {
  std::ifstream in(file);
  return static_cast<bool>(std::getline(in, line));
}

// The real user id from the "Uid:" line of a process's status file; false for a process that
// has ended and waits to be reaped (state Z), which runs nothing any more.
bool live_uid_of(std::filesystem::path const& dir, uid_t& uid) {
  std::ifstream in(dir / "status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("State:", 0) == 0 && line.find_first_of("ZX", 6) != std::string::npos)
      return false;
    if (line.rfind("Uid:", 0) != 0) continue;
    auto const start = line.find_first_of("0123456789");
    if (start == std::string::npos) return false;
    unsigned long value = 0;
    auto const [end, ec] = std::from_chars(line.data() + start, line.data() + line.size(), value);
    (void)end;
    if (ec != std::errc()) return false;
    uid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

}  // namespace

std::vector<pid_t> processes_named(std::string const& name, uid_t uid) {
  std::vector<pid_t> found;
  std::string const wanted = name.substr(0, COMM_LENGTH);
  pid_t const self = ::getpid();
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string const entry = it->path().filename().string();
    pid_t pid = 0;
    auto const [last, parse] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
    if (parse != std::errc() || last != entry.data() + entry.size() || pid == self) continue;
    std::string comm;
    uid_t owner = 0;
    // A process may end between the listing and these reads: it is then simply not counted.
    if (!read_first_line(it->path() / "comm", comm) || comm != wanted) continue;
    if (!live_uid_of(it->path(), owner) || owner != uid) continue;
    found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<std::string> environment_value(pid_t pid, std::string const& variable) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string const prefix = variable + "=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  return std::nullopt;
}

}  // namespace platform
