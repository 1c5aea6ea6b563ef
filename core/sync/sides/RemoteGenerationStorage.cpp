/*
 * Answers the generation store's questions for one remote account. Each path is mapped with
 * place_.at, and the question goes to the backend that place_.backend_for picks. list gathers
 * names, subfolders and sizes from one backend listing. file_size answers from that listing alone,
 * after cutting the holder's prefix off the path. remove_file looks at the entry first and sends a
 * removal only for what is known to be no folder.
 */
#include "core/sync/sides/RemoteGenerationStorage.h"

#include <vector>

#include "core/remote/RemoteOps.h"
#include "core/sync/sides/RemotePlace.h"
#include "utilities/Util.h"

namespace KVO_Core {

std::wstring RemoteGenerationStorage::root_of(std::wstring const& configured) const {
  return configured;
}

// Example: "acct:a/b/f" gives "acct:a/b/", "acct:f" gives "acct:", and a path with neither a slash
// nor a colon gives an empty holder.
std::wstring RemoteGenerationStorage::holder_of(std::wstring const& path) const {
  auto const slash = path.rfind(L'/');
  if (slash != std::wstring::npos) return path.substr(0, slash + 1);
  auto const colon = path.find(L':');
  return colon == std::wstring::npos ? std::wstring{} : path.substr(0, colon + 1);
}

// "acct:" is kept as it is; "acct:a" gets a '/' at its end, so that the prefix followed by a name
// forms a path inside that folder.
std::wstring RemoteGenerationStorage::prefix_of(std::wstring const& folder) const {
  if (folder.ends_with(L':')) return folder;
  return Utilities::util::with_trailing_char(folder, L'/');
}

generations::Folder RemoteGenerationStorage::list(std::wstring const& folder) const {
  generations::Folder listing;
  std::vector<SshDirEntry> entries;
  RemotePath const at = place_.at(folder);
  place_.backend_for(at)->list_folder(at, entries);
  for (auto const& entry : entries) {
    listing.names.insert(entry.name);
    // A link, even one to a folder, counts as a file with a size. An entry that is neither folder,
    // file nor link keeps only its name.
    if (entry.is_dir && !entry.is_link)
      listing.subfolders.push_back(entry.name);
    else if (entry.is_file || entry.is_link)
      listing.sizes.emplace(entry.name, entry.size);
  }
  return listing;
}

bool RemoteGenerationStorage::is_folder(std::wstring const& path) const {
  RemotePath const at = place_.at(path);
  return place_.backend_for(at)->folder_presence(at) == Presence::Present;
}

std::optional<std::uint64_t> RemoteGenerationStorage::file_size(
    std::wstring const& path, generations::Folder const& holder) const {
  // Example: for "acct:a/f" the holder is "acct:a/", so "f" is looked up. The holder passed in
  // must be the listing of that same folder.
  auto const found = holder.sizes.find(path.substr(holder_of(path).size()));
  if (found == holder.sizes.end()) return std::nullopt;
  return found->second;
}

bool RemoteGenerationStorage::remove_file(std::wstring const& path) const {
  // A store deletes a folder with all it holds: only what is known to be no folder goes.
  std::optional<EntryInfo> const found = place_.entry(path);
  // Returns false without asking the store when the look failed, nothing stands there, or a real
  // folder stands there. A link to a folder is still removed as a file.
  if (!found || !found->exists || (found->is_dir && !found->is_link)) return false;
  RemotePath const at = place_.at(path);
  // The backend reports success as 0.
  return place_.backend_for(at)->remove_file(at, Removal::AnyFile) == 0;
}

}  // namespace KVO_Core
