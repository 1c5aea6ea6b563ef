/*
 * LocalSide answers path and listing questions for a local generation folder. It strips the volume
 * spec from the configured root and derives holders and prefixes with '/'. It lists names and real
 * subfolders, tests for a folder and removes files. Errors are absorbed into the results rather
 * than thrown.
 */
#include "core/versions/GenerationSide.h"

#include <filesystem>
#include <system_error>

#include "core/config/VolumeName.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core::generations {

std::wstring LocalSide::root_of(std::wstring const& configured) const {
  return without_volume_spec(configured);
}

std::wstring LocalSide::holder_of(std::wstring const& path) const {
  auto const slash = path.rfind(L'/');
  // The holder keeps its trailing slash: "a/b/c" gives "a/b/", and a name with no slash gives ".".
  return slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
}

std::wstring LocalSide::prefix_of(std::wstring const& folder) const {
  return Utilities::util::with_trailing_char(folder, L'/');
}

Folder LocalSide::list(std::wstring const& folder) const {
  Folder listing;
  std::error_code error;
  std::filesystem::directory_iterator it(Utilities::to_path(folder), error), end;
  // A listing error ends the loop, so the names read up to that point are still returned.
  while (!error && it != end) {
    auto name = Utilities::from_path(it->path().filename());
    std::error_code kind_error;
    // A link to a folder goes into names but not into subfolders.
    if (it->is_directory(kind_error) && !it->is_symlink(kind_error))
      listing.subfolders.push_back(name);
    listing.names.insert(std::move(name));
    it.increment(error);
  }
  return listing;
}

bool LocalSide::is_folder(std::wstring const& path) const {
  std::error_code error;
  return std::filesystem::is_directory(Utilities::to_path(path), error);
}

bool LocalSide::remove_file(std::wstring const& path) const {
  std::error_code error;
  // False both when nothing was there and when the removal failed.
  return std::filesystem::remove(Utilities::to_path(path), error) && !error;
}

}  // namespace KVO_Core::generations
