// Replacing a whole file the system owns so that a crash or a failure leaves either the old or
// the new content, never a half-written or missing file.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "utilities/TemporaryNames.h"

namespace Utilities::FilesystemUtil {

struct ReplacedFile {
  std::filesystem::path temporary;  // the name the new content was written under
  struct stat written {};           // the new file as it was just before it took the name
  int folder_sync_error = 0;  // errno of a failed fsync of the folder (the new content is in place)
};

// Writes `bytes` to a temporary file of this call's own beside `path` (named as TemporaryNames.h
// says, created exclusively; another writer's temporary file is never touched), gives it `mode`,
// or else the old file's mode (0600 for a new file), fsyncs it, renames it over `path` and fsyncs
// the folder. Throws std::system_error naming the step and the path; the old file is then
// untouched and no temporary file is left behind.
ReplacedFile replace_file_durably(std::filesystem::path const& path, std::string_view bytes,
                                  std::optional<mode_t> mode = std::nullopt);

// Takes the next piece of a file's content.
using ContentWrite = std::function<void(std::string_view)>;
// As replace_file_durably, with the content handed to a ContentWrite piece by piece by `produce`,
// so that it is never held whole. What `produce` throws leaves the old file as it was.
ReplacedFile replace_file_durably_by(std::filesystem::path const& path,
                                     std::function<void(ContentWrite const&)> const& produce,
                                     std::optional<mode_t> mode = std::nullopt);

}  // namespace Utilities::FilesystemUtil
