/*
 * Keeps the heartbeat file's modification time current and reads it back. beat touches the file,
 * creating it empty only when it is missing, and last_beat with responding turn that time into
 * whether the service still answers.
 */
#include "core/control/Heartbeat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <system_error>

#include "core/config/StatusFile.h"
#include "utilities/DurableWrite.h"

namespace KVO_Core::heartbeat {

using Utilities::FilesystemUtil::FileInfoResult;

std::filesystem::path path() { return item_status::status_dir() / FILE_NAME; }

FileInfoResult beat(std::filesystem::path const& file) {
  namespace fsu = Utilities::FilesystemUtil;
  // Only the time changes once the file is there: one cheap call a second.
  if (::utimensat(AT_FDCWD, file.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0)
    return fsu::no_failure;
  // Only a missing file or folder is repaired; any other failure to touch is returned as its write
  // reason.
  std::error_code ec = fsu::last_stream_error();
  if (ec != std::errc::no_such_file_or_directory) return fsu::reason_for_write_failure(ec);
  if (FileInfoResult const made = fsu::create_directory_refusal(file.parent_path(), ec))
    return made;
  try {
    fsu::replace_file_durably(file, "");
  } catch (std::system_error const& e) {
    return fsu::reason_for_write_failure(e.code());
  }
  return fsu::no_failure;
}

std::optional<TimePoint> last_beat(std::filesystem::path const& file) {
  struct stat st {};
  // lstat reads a link's own time, the one beat touches.
  if (::lstat(file.c_str(), &st) != 0) return std::nullopt;
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool responding(std::optional<TimePoint> last, TimePoint now) {
  return last && now - *last <= STALE_AFTER;
}

}  // namespace KVO_Core::heartbeat
