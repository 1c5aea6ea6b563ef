#include "core/control/RootVolume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/config/StatusFile.h"
#include "core/config/SyncItem.h"
#include "core/config/VolumeName.h"
#include "utilities/FailureReasons.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/MountedDrives.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::root_volume {
namespace {

using Utilities::translation::translate;

// The id of the file system that holds `existing`, "fsid:<hex>" where the kernel gives one
// (ext4 and btrfs derive it from the file system's UUID), else "dev:<major>:<minor>".
std::optional<std::string> file_system_id(std::filesystem::path const& existing) {
  struct statfs fs {};
  struct stat st {};
  if (::statfs(existing.c_str(), &fs) != 0 || ::stat(existing.c_str(), &st) != 0)
    return std::nullopt;
  char text[64];
  unsigned id[2] = {};
  static_assert(sizeof id == sizeof fs.f_fsid);
  std::memcpy(id, &fs.f_fsid, sizeof id);
  if (id[0] != 0 || id[1] != 0)
    std::snprintf(text, sizeof text, "fsid:%08x%08x", id[0], id[1]);
  else
    std::snprintf(text, sizeof text, "dev:%u:%u", ::major(st.st_dev), ::minor(st.st_dev));
  return std::string(text);
}

// The mount root named in a remembered volume.
std::wstring mount_root_of(std::wstring const& volume) {
  std::size_t const blank = volume.find(L' ');
  return blank == std::wstring::npos ? volume : volume.substr(blank + 1);
}

// Fills `now` with the side's volume; the refusal when it is not the drive the side was on.
std::wstring side_refusal(SyncItem const& item, std::unique_ptr<SyncPath> const& side,
                          std::wstring const& remembered, std::wstring& now) {
  if (!side || side->kind != SyncPath::Filesystem) return {};
  std::wstring const root = without_volume_spec(side->path());
  if (root.empty()) return {};
  if (!Utilities::MountedDrives::instance().drive_mounted(Utilities::to_path(root), root))
    return Utilities::FilesystemUtil::make_error_message(
               Utilities::FilesystemUtil::FileInfoResult::drive_not_mounted) +
           L": " + root;
  now = of(root);
  if (remembered.empty() || now.empty() || now == remembered) return {};
  return translate("root_on_other_drive", {root, mount_root_of(remembered), mount_root_of(now),
                                           Utilities::from_path(item_status::file_path(item))});
}

}  // namespace

std::wstring of(std::wstring const& path) {
  // The mount root follows a link to the drive (its own folder says nothing of where the files
  // are) and lies on the same file system as the path's nearest existing folder.
  auto const root = Utilities::FilesystemUtil::get_mount_root(Utilities::to_path(path));
  auto const id = root ? file_system_id(*root) : std::nullopt;
  if (!root || !id) return {};
  return Utilities::util::string_to_wstring(*id) + L" " + Utilities::from_path(*root);
}

Check check(SyncItem const& item) {
  Check result;
  auto const status = item_status::recorded(item);
  result.refusal =
      side_refusal(item, item.source(), status ? status->source_volume : L"", result.now.source);
  if (result.refusal.empty())
    result.refusal =
        side_refusal(item, item.target(), status ? status->target_volume : L"", result.now.target);
  return result;
}

}  // namespace KVO_Core::root_volume
