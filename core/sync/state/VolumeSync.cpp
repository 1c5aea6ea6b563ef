/*
 * Forces the file systems under a set of folders to disk, each once. open_nearest climbs from each
 * folder to the nearest ancestor that opens as a directory. sync_volumes_of then compares that
 * directory's device with the one recorded for the folder and runs syncfs on it unless that device
 * was already synced, stopping at the first folder that fails.
 */
#include "core/sync/state/VolumeSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/FileDescriptor.h"
#include "utilities/FailureReasons.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace {

platform::FileDescriptor open_nearest(std::filesystem::path folder) {
  for (;;) {
    platform::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd || !folder.has_relative_path()) return fd;
    folder = folder.parent_path();
  }
}

}  // namespace

bool sync_volumes_of(std::map<std::wstring, std::uint64_t> const& folders, std::wstring& failure) {
  namespace fsu = Utilities::FilesystemUtil;
  std::set<dev_t> synced;
  for (auto const& [folder, device] : folders) {
    platform::FileDescriptor const fd = open_nearest(Utilities::to_path(folder));
    struct stat st {};
    // A recorded device of 0 never counts as a match, so an unknown device fails just like a
    // changed one.
    if (fd && ::fstat(fd.get(), &st) == 0 &&
        (device == 0 || static_cast<std::uint64_t>(st.st_dev) != device)) {
      failure = fsu::make_error_message(fsu::drive_not_mounted) + L": " + folder;
      return false;
    }
    bool const done = fd && (synced.count(st.st_dev) != 0 || ::syncfs(fd.get()) == 0);
    if (!done) {
      failure = fsu::failure_text({errno, std::generic_category()}) + L": " + folder;
      return false;
    }
    synced.insert(st.st_dev);
  }
  return true;
}

}  // namespace KVO_Core
