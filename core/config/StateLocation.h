// Where an item's sync state file lives: the folder "state" beside the configuration file, one
// "<stem of the item name>.tsv" per item (core/config/ItemFiles.h).
#pragma once

#include <filesystem>
#include <string>

namespace KVO_Core {

class SyncItem;

// The folder "state" beside the configuration file (not created here).
std::filesystem::path sync_state_dir();
// The state file of an item name in `folder`.
std::filesystem::path sync_state_file_path(std::filesystem::path const& folder,
                                           std::wstring const& item_name);
// The state file of a configured item.
std::filesystem::path sync_state_file_path(std::filesystem::path const& folder,
                                           SyncItem const& item);
// The file beside an item's state file that keeps the item's settled pairs between runs.
std::filesystem::path settled_pairs_file_path(std::filesystem::path const& state_file);
// The file beside an item's state file that names the versions the item made.
std::filesystem::path made_versions_file_path(std::filesystem::path const& state_file);
// Removes the file; true unless the removal failed (a missing file counts as removed).
bool remove_sync_state(std::filesystem::path const& file);

}  // namespace KVO_Core
