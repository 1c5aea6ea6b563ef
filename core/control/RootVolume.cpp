#include "core/control/RootVolume.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/config/ItemFileMoves.h"
#include "core/config/StatusFile.h"
#include "core/config/SyncItem.h"
#include "core/config/VolumeName.h"
#include "platform/FileSystemIdentity.h"
#include "utilities/FailureReasons.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/MountedDrives.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::root_volume {
namespace {

using Utilities::translation::translate;

// The id the kernel gives the file system that holds `existing`, "fsid:<hex>" where it gives one,
// else "dev:<major>:<minor>". Only ext4 and btrfs derive that id from the file system itself;
// XFS, FAT, tmpfs and FUSE derive it from the device number, which another drive attached at the
// same place has too. Volumes remembered by earlier versions hold it.
std::optional<std::string> kernel_id(std::filesystem::path const& existing) {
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

// "uuid:<UUID or serial>" where the file system carries one, else the kernel's id.
std::optional<std::string> file_system_id(std::filesystem::path const& mount_root) {
  if (auto const uuid = platform::file_system_uuid(mount_root)) return "uuid:" + *uuid;
  return kernel_id(mount_root);
}

// The mount root named in a remembered volume.
std::wstring mount_root_of(std::wstring const& volume) {
  std::size_t const blank = volume.find(L' ');
  return blank == std::wstring::npos ? volume : volume.substr(blank + 1);
}

std::wstring id_of(std::wstring const& volume) { return volume.substr(0, volume.find(L' ')); }

// The volume of `root` in the form `remembered` was written in, so that a volume an earlier
// version kept is held against the same kind of id.
std::wstring in_form_of(std::wstring const& remembered, std::wstring const& root,
                        std::wstring const& now) {
  if (remembered.starts_with(L"uuid:") || now.empty()) return now;
  auto const mount_root = Utilities::FilesystemUtil::get_mount_root(Utilities::to_path(root));
  auto const id = mount_root ? kernel_id(*mount_root) : std::nullopt;
  return id ? Utilities::util::string_to_wstring(*id) + L" " + Utilities::from_path(*mount_root)
            : std::wstring();
}

// Folders that drives are mounted on, and that stay as bare folders of the disk below while the
// drive is out.
constexpr std::wstring_view DRIVE_AREAS[] = {L"/media", L"/run/media", L"/mnt"};

// `root` lies in a folder that a drive would be mounted on, and the file system that holds it is
// the one below that area: no drive is mounted there now.
bool in_empty_drive_place(std::wstring const& root, std::wstring const& mount_root) {
  std::filesystem::path const path = Utilities::to_path(root).lexically_normal();
  std::filesystem::path const holder = Utilities::to_path(mount_root);
  for (std::wstring_view const area_text : DRIVE_AREAS) {
    std::filesystem::path const area(area_text);
    auto const below = [](std::filesystem::path const& inner, std::filesystem::path const& outer) {
      auto const rel = inner.lexically_relative(outer);
      return !rel.empty() && *rel.begin() != ".." && rel != ".";
    };
    if (below(path, area) && below(area, holder)) return true;
  }
  return false;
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
  if (now.empty()) return {};
  // Whatever is remembered: a volume taken while the drive was out names the disk below.
  if (in_empty_drive_place(root, mount_root_of(now))) {
    std::wstring const holder = mount_root_of(now);
    now.clear();
    return translate("root_drive_seems_out", {root, holder, item.name});
  }
  if (remembered.empty()) return {};
  std::wstring const compared = in_form_of(remembered, root, now);
  if (id_of(compared) == id_of(remembered)) return {};
  std::wstring const holder = mount_root_of(now);
  now.clear();
  return translate("root_on_other_drive", {root, mount_root_of(remembered), holder, item.name});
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

item_status::RootVolumes now(SyncItem const& item) {
  item_status::RootVolumes volumes;
  for (auto [side, volume] :
       {std::pair{&item.source(), &volumes.source}, std::pair{&item.target(), &volumes.target}})
    if (*side && (*side)->kind == SyncPath::Filesystem) {
      std::wstring const root = without_volume_spec((*side)->path());
      if (Utilities::MountedDrives::instance().drive_mounted(Utilities::to_path(root), root))
        *volume = of(root);
    }
  return volumes;
}

bool remembers_drives(SyncItem const& item) {
  auto const status = item_status::recorded(item);
  return status && (!status->source_volume.empty() || !status->target_volume.empty());
}

std::optional<std::wstring> accept_refusal(SyncItem const& item) {
  for (auto const* side : {&item.source(), &item.target()}) {
    if (!*side || (*side)->kind != SyncPath::Filesystem) continue;
    std::wstring const root = without_volume_spec((*side)->path());
    bool const mounted =
        Utilities::MountedDrives::instance().drive_mounted(Utilities::to_path(root), root);
    // A fresh process takes a bare folder in a drive place for mounted: only the file system
    // that holds it tells the drive is out.
    if (!mounted || in_empty_drive_place(root, mount_root_of(of(root))))
      return Utilities::FilesystemUtil::make_error_message(
                 Utilities::FilesystemUtil::FileInfoResult::drive_not_mounted) +
             L": " + root;
  }
  return std::nullopt;
}

std::optional<std::wstring> accept(SyncItem const& item) {
  if (auto refusal = accept_refusal(item)) return refusal;
  forget_remembered_pairs(item.name);
  item_status::remember_volumes(item, now(item));
  return std::nullopt;
}

Check check(SyncItem const& item) { return check(item, item_status::recorded(item)); }

Check check(SyncItem const& item, std::optional<item_status::ItemStatus> const& status) {
  Check result;
  result.refusal =
      side_refusal(item, item.source(), status ? status->source_volume : L"", result.now.source);
  if (!result.refusal.empty()) {
    result.refused_root = without_volume_spec(item.source()->path());
    return result;
  }
  result.refusal =
      side_refusal(item, item.target(), status ? status->target_volume : L"", result.now.target);
  if (!result.refusal.empty()) result.refused_root = without_volume_spec(item.target()->path());
  return result;
}

}  // namespace KVO_Core::root_volume
