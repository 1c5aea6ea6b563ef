// The last list that `restore list` showed, kept so that `restore put-back N` acts on the very
// entry the user saw as N, even when deletions came in between and the order moved.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/versions/Restore.h"

namespace frontend::restore_list {

// "restore-list" beside the configuration file.
std::filesystem::path file();
// Replaces the kept list (durably); false when it cannot be written.
bool keep(std::vector<KVO_Core::restore::Restorable> const& entries);
// The kept list; none when there is none or it cannot be read.
std::optional<std::vector<KVO_Core::restore::Restorable>> kept();

}  // namespace frontend::restore_list
