// Replacing a file the user may look at (the configuration, a key, a backup proof) durably, as
// utilities/DurableWrite.h does, with the rename logged, a link at the path written through, and
// the stamp of the result returned so that the writer does not take its own write for a change.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/config/FileStamp.h"

namespace KVO_Core {

// Writes `bytes` to `path`. The file gets `mode`, or else keeps its mode (a new one gets 0600).
// Returns the stamp of the file now at `path`. Throws std::system_error (naming the step and the
// path) on any failure; the old file is then untouched and no temporary file of ours is left
// behind.
FileStamp replace_file_stamped(std::filesystem::path const& path, std::string_view bytes,
                               std::optional<mode_t> mode = std::nullopt);

}  // namespace KVO_Core
