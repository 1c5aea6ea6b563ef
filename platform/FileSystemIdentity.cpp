#include "platform/FileSystemIdentity.h"

#include <blkid/blkid.h>
#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "platform/MountTable.h"

namespace platform {
namespace {

struct ProbeFree {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};

// The link in /dev/disk/by-uuid that leads to the block device `device`; readable by everyone,
// also where the device itself is not.
std::optional<std::string> uuid_link_of(dev_t device) {
  std::error_code ec;
  std::filesystem::directory_iterator links("/dev/disk/by-uuid", ec);
  if (ec) return std::nullopt;
  for (auto const& link : links) {
    struct stat st {};
    if (::stat(link.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == device)
      return link.path().filename().string();
  }
  return std::nullopt;
}

std::optional<std::string> probed_uuid(std::string const& device) {
  std::unique_ptr<blkid_struct_probe, ProbeFree> probe(
      blkid_new_probe_from_filename(device.c_str()));
  if (!probe) return std::nullopt;
  blkid_probe_enable_superblocks(probe.get(), 1);
  blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_UUID);
  if (blkid_do_safeprobe(probe.get()) != 0) return std::nullopt;
  char const* value = nullptr;
  if (blkid_probe_lookup_value(probe.get(), "UUID", &value, nullptr) != 0 || !value || !*value)
    return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> file_system_uuid(std::filesystem::path const& mount_root) {
  struct stat root {};
  if (::stat(mount_root.c_str(), &root) != 0) return std::nullopt;
  if (auto const linked = uuid_link_of(root.st_dev)) return linked;
  // The last mount listed at the place is the one in sight.
  std::string source;
  for (auto const& mount : mounted_filesystems())
    if (std::filesystem::path(mount.mount_point) == mount_root) source = mount.device;
  struct stat device {};
  if (source.empty() || ::stat(source.c_str(), &device) != 0 || !S_ISBLK(device.st_mode))
    return std::nullopt;
  // A device that holds another file system than the one in sight (a btrfs volume of several
  // devices aside) says nothing of this one.
  if (device.st_rdev != root.st_dev) return std::nullopt;
  return probed_uuid(source);
}

}  // namespace platform
