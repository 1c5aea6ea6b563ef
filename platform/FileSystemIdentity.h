// The identity a file system carries in its own superblock (a UUID, or a FAT/NTFS volume serial):
// it follows the file system from one device number to another, and tells two file systems apart
// that were attached under the same device number one after the other.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// The UUID or volume serial of the file system mounted at `mount_root`, as blkid reads it: from
// /dev/disk/by-uuid where a link there names the file system's device, else by reading the
// superblock of the mount's block device. Empty when the file system has none (tmpfs, most FUSE
// and network file systems) or neither way is open to this process.
std::optional<std::string> file_system_uuid(std::filesystem::path const& mount_root);

}  // namespace platform
