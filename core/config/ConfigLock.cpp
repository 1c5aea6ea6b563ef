#include "core/config/ConfigLock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/FileDescriptor.h"
#include "utilities/Translation.h"

namespace KVO_Core {
namespace {

using Clock = std::chrono::steady_clock;

struct Holder {
  std::recursive_mutex mutex;
  // Touched only by the thread that holds `mutex`.
  int depth = 0;
  platform::FileDescriptor file;
};

// Never destroyed: a thread may still hold the lock while the process exits.
Holder& holder() {
  static Holder* const the_holder = new Holder();
  return *the_holder;
}

// Polled: a timed wait on a mutex is a call the thread sanitizer does not see, which then takes
// the unlock for a wrong one. Writers of the configuration are few and brief.
bool locked_before(std::recursive_mutex& mutex, Clock::time_point deadline) {
  while (!mutex.try_lock()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What stands in the way of opening the lock file, for a person to remove.
std::string unusable_reason(int error) {
  if (error == ELOOP) return Utilities::translation::translate_utf8("config_lock_is_link");
  if (error == EISDIR) return Utilities::translation::translate_utf8("config_lock_is_folder");
  return std::strerror(error);
}

// The lock file opened and locked before `deadline`; empty when it could not be had, with
// `unusable` saying why when it could not be opened at all.
platform::FileDescriptor lock_file(std::filesystem::path const& path, Clock::time_point deadline,
                                   std::string& unusable) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  platform::FileDescriptor fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    unusable = unusable_reason(errno);
    return fd;
  }
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A file system without locks: writers are kept apart no worse than without the lock file.
    if (errno != EWOULDBLOCK) break;
    if (Clock::now() >= deadline) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fd;
}

}  // namespace

std::filesystem::path ConfigLock::file_of(std::filesystem::path const& config_file) {
  std::filesystem::path lock = config_file;
  lock += ".lock";
  return lock;
}

ConfigLock::ConfigLock(std::filesystem::path const& config_file,
                       std::chrono::milliseconds patience) {
  auto const deadline = Clock::now() + patience;
  Holder& h = holder();
  if (!locked_before(h.mutex, deadline)) return;
  if (h.depth == 0) {
    h.file = lock_file(file_of(config_file), deadline, unusable_);
    if (!h.file) {
      h.mutex.unlock();
      return;
    }
  }
  ++h.depth;
  held_ = true;
}

ConfigLock::~ConfigLock() {
  if (!held_) return;
  Holder& h = holder();
  if (--h.depth == 0) h.file.close();
  h.mutex.unlock();
}

}  // namespace KVO_Core
