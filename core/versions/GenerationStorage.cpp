/*
 * Implements the local side of generation storage on POSIX paths, converting names between wide
 * and narrow strings on each call. Folders are listed through the platform listing, and sizes and
 * removals go straight to lstat and std::filesystem. No method keeps state, so calls may come in
 * any order.
 */
#include "core/versions/GenerationStorage.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/config/VolumeName.h"
#include "platform/FolderEntries.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core::generations {

// The volume spec is stripped by without_volume_spec, and the rest is used as a local path.
std::wstring LocalStorage::root_of(std::wstring const& configured) const {
  return without_volume_spec(configured);
}

std::wstring LocalStorage::holder_of(std::wstring const& path) const {
  auto const slash = path.rfind(L'/');
  // The trailing slash is kept so that a name can be appended directly: "a/b/c" gives "a/b/", "/c"
  // gives "/", and a bare "c" gives ".".
  return slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
}

std::wstring LocalStorage::prefix_of(std::wstring const& folder) const {
  return Utilities::util::with_trailing_char(folder, L'/');
}

Folder LocalStorage::list(std::wstring const& folder) const {
  Folder listing;
  for (auto const& entry :
       platform::list_folder(Utilities::util::wstring_to_string(folder)).entries) {
    auto name = Utilities::util::string_to_wstring(entry.name);
    // Only entries the listing marks as Directory become subfolders. Other entries, links among
    // them, stay only in names.
    if (entry.kind == platform::FolderEntryKind::Directory) listing.subfolders.push_back(name);
    listing.names.insert(std::move(name));
  }
  return listing;
}

bool LocalStorage::is_folder(std::wstring const& path) const {
  std::error_code error;
  return std::filesystem::is_directory(Utilities::to_path(path), error);
}

std::optional<std::uint64_t> LocalStorage::file_size(std::wstring const& path,
                                                     Folder const&) const {
  struct stat found {};
  // lstat describes a link itself, not its target, so a link's own size is returned. Any failure,
  // including a missing path, gives none.
  if (::lstat(Utilities::util::wstring_to_string(path).c_str(), &found) != 0) return std::nullopt;
  if (!S_ISREG(found.st_mode) && !S_ISLNK(found.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(found.st_size);
}

bool LocalStorage::remove_file(std::wstring const& path) const {
  std::error_code error;
  std::filesystem::path const at = Utilities::to_path(path);
  // symlink_status keeps a link to a folder from counting as a folder, so such a link is removed
  // rather than refused. A status error refuses.
  if (std::filesystem::is_directory(std::filesystem::symlink_status(at, error)) || error)
    return false;
  return std::filesystem::remove(at, error) && !error;
}

}  // namespace KVO_Core::generations
