// Free room, read-only volumes, mount roots and the volume probes of FilesystemUtil.h.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <optional>
#include <string>

#include "platform/MountTable.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Util.h"

namespace Utilities::FilesystemUtil {

namespace {

// When the absolute form cannot be built, the input path comes back as it was.
std::filesystem::path absolute_best_effort(std::filesystem::path const& p) {
  std::error_code ec;
  auto result = std::filesystem::absolute(p, ec);
  return ec ? p : result;
}

// Whether dir (with its lstat) is the root of a mount, against its parent; empty when the parent
// cannot be examined.
std::optional<bool> mount_root_against_parent(std::filesystem::path const& dir,
                                              struct stat const& dir_stat,
                                              struct stat& parent_stat) {
  // Fills parent_stat in every case where the parent's lstat succeeds, even when the kernel
  // answers. get_mount_root relies on this to move one level up without a second lstat.
  auto const parent = dir.parent_path();
  if (::lstat(parent.c_str(), &parent_stat) != 0) return std::nullopt;
  // A mount root the platform reports directly takes priority; the device-number comparison is
  // used only when the platform gives no answer.
  if (auto kernel = platform::kernel_mount_root(dir)) return *kernel;
  return parent_stat.st_dev != dir_stat.st_dev;
}

}  // namespace

std::optional<std::uint64_t> free_space(std::filesystem::path const& p) {
  std::error_code ec;
  auto const info = std::filesystem::space(p, ec);
  // A zero capacity is taken as a volume that reported nothing useful, not as a full one.
  if (ec || info.capacity == 0) return std::nullopt;
  return info.available;
}

bool read_only_filesystem(std::filesystem::path const& p) {
  auto current = without_trailing_separator(absolute_best_effort(p));
  struct stat st {};
  // Climbs to the nearest existing ancestor, so a path not yet created is judged by the volume it
  // would land on; the climb stops at the root.
  while (::stat(current.c_str(), &st) != 0) {
    if (!current.has_relative_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  struct statvfs info {};
  // A failing statvfs counts as writable.
  return ::statvfs(current.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

std::filesystem::path normalize_best_effort(std::filesystem::path const& p) {
  std::error_code ec;
  // Resolves symbolic links in the existing leading part and keeps the rest lexically; on error
  // the input is used unchanged.
  auto result = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : result;
}

std::optional<std::filesystem::path> get_mount_root(std::filesystem::path const& p) {
  // A relative path is below the current directory: never report it as an unmounted volume.
  auto current =
      without_trailing_separator(normalize_best_effort(absolute_best_effort(p)).lexically_normal());
  struct stat st {};
  // Like read_only_filesystem, starts from the deepest existing ancestor, but with lstat, so a
  // final symbolic link is examined itself. If not even the root can be examined, there is no
  // answer.
  while (::lstat(current.c_str(), &st) != 0) {
    if (!current.has_relative_path()) return std::nullopt;
    current = current.parent_path();
  }
  for (;;) {
    // The filesystem root is always a mount root.
    if (!current.has_relative_path()) return current;
    struct stat parent {};
    auto const root = mount_root_against_parent(current, st, parent);
    if (!root) return std::nullopt;
    if (*root) return current;
    current = current.parent_path();
    // The parent's stat becomes the child's for the next round. For /home/u/f on a /home mount,
    // /home/u matches /home's device, then /home differs from /, so /home is returned.
    st = parent;
  }
}

std::optional<std::filesystem::path> is_mountpoint(std::filesystem::path const& p) {
  auto const normal = without_trailing_separator(normalize_best_effort(absolute_best_effort(p)));
  // The root path itself is never reported, since it has no parent to compare with.
  if (!normal.has_relative_path()) return std::nullopt;
  struct stat st {
  }, parent{};
  if (::lstat(normal.c_str(), &st) != 0) return std::nullopt;
  auto const root = mount_root_against_parent(normal, st, parent);
  // Only the path itself is tested, not its ancestors; an unreadable parent gives no answer, the
  // same as not a mount point.
  if (root && *root) return normal;
  return std::nullopt;
}

bool drive_exists(std::wstring const& path) {
  log_at(LogLevel::Debug, L"drive_exists() " + path);
  return file_exists(path);
}

bool volume_exists(std::wstring const& path, std::wstring const& name) {
  log_at(LogLevel::Debug, L"volume_exists() " + path + L" " + name);
  std::string const wanted = util::wstring_to_string(name);
  // A substring of either the device or the mount point is enough; `path` only appears in the log
  // line.
  for (auto const& mount : platform::mounted_filesystems())
    if (mount.device.find(wanted) != std::string::npos ||
        mount.mount_point.find(wanted) != std::string::npos)
      return true;
  return false;
}

}  // namespace Utilities::FilesystemUtil
