// Folders made and files deleted on a side, each failure reported where it happens.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/sync/sides/Place.h"

namespace KVO_Core {

// True when the path's volume is not mounted; false on a side without volumes.
bool drive_not_exist(std::wstring const& path, Place const& side);
// Creates a local directory with its parents, with rights where given (Place::make_folders);
// false after reporting a failure.
bool local_dir_created(std::wstring const& path, char const* message_id,
                       std::optional<std::filesystem::perms> rights = std::nullopt);
// The rights of a folder on a side, for a folder made after it on the other side; none for an
// empty path and where the side keeps none.
std::optional<std::filesystem::perms> rights_like(Place const& side, std::wstring const& folder);
// rights_like for a folder about to be made on `side` after `like` on `other`: none for a local
// folder that stands and between two remote sides.
std::optional<std::filesystem::perms> rights_for_made(Place const& side, std::wstring const& folder,
                                                      Place const& other, std::wstring const& like);

// Deletes one file now (locally the way the settings ask); true when it is gone, false after
// reporting the failure with the message id.
bool deleted(std::wstring const& path, Place const& side, char const* message_id);

}  // namespace KVO_Core
