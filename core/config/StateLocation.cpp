/*
 * Builds the paths of an item's per-item files under the data directory's "state" folder: the
 * state file is item_file_stem plus ".tsv", and its sibling files swap that extension. Nothing
 * here creates a folder or file.
 */
#include "core/config/StateLocation.h"

#include <system_error>

#include "core/config/ItemFiles.h"
#include "core/config/SyncItem.h"
#include "utilities/Paths.h"

namespace KVO_Core {

std::filesystem::path sync_state_dir() { return data_dir() / "state"; }

std::filesystem::path sync_state_file_path(std::filesystem::path const& folder,
                                           std::wstring const& item_name) {
  // Two item names with the same item_file_stem share one state file.
  return folder / Utilities::to_path(item_file_stem(item_name) + L".tsv");
}

std::filesystem::path sync_state_file_path(std::filesystem::path const& folder,
                                           SyncItem const& item) {
  return sync_state_file_path(folder, item.name);
}

std::filesystem::path settled_pairs_file_path(std::filesystem::path const& state_file) {
  std::filesystem::path path = state_file;
  // Only the last extension is replaced: "Docs.tsv" becomes "Docs.settled" in the same folder.
  path.replace_extension(".settled");
  return path;
}

std::filesystem::path made_versions_file_path(std::filesystem::path const& state_file) {
  std::filesystem::path path = state_file;
  path.replace_extension(".versions");
  return path;
}

bool remove_sync_state(std::filesystem::path const& file) {
  std::error_code error;
  // remove reports a missing file with no error, so a file that is already gone counts as removed.
  std::filesystem::remove(file, error);
  return !error;
}

}  // namespace KVO_Core
