/*
 * String helpers for the engine's paths, splitting and joining at "/" only.
 */
#include "core/sync/common/PathNames.h"

#include "core/config/SyncItem.h"
#include "utilities/Util.h"

namespace KVO_Core {

std::wstring entry_name_of(std::wstring const& path) {
  // With no "/" the whole path is the name, and a path ending in "/" gives an empty name, such as
  // "a/b/" giving "".
  std::size_t const last = path.rfind(L'/');
  return last == std::wstring::npos ? path : path.substr(last + 1);
}

std::wstring side_text(std::unique_ptr<SyncPath> const& side) {
  return side ? side->path() : std::wstring();
}

std::wstring child_path(std::wstring const& directory, std::wstring const& name) {
  return Utilities::util::with_trailing_char(directory, L'/') + name;
}

}  // namespace KVO_Core
