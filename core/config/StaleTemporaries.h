// The temporary files of whole-file writes (Utilities::FilesystemUtil::replace_file_durably) that
// writers killed before their rename left behind: removed by a writer of the configuration while
// it holds the configuration's lock, so that they do not pile up.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace KVO_Core {

// A writer renames its temporary file moments after its last write to it: one unchanged this
// long belongs to no writer any more.
inline constexpr std::chrono::minutes STALE_TEMPORARY_AGE{10};

// Removes from `folder` the regular files named as replace_file_durably names the temporary files
// of `name` (utilities/TemporaryNames.h; of any name when `name` is empty) that were last changed
// more than `age` ago. Links, folders and younger files stay; a file that cannot be removed is
// named at Warning. A missing folder has nothing to remove.
void remove_stale_temporaries(std::filesystem::path const& folder, std::string const& name,
                              std::chrono::seconds age);

// The same for the configuration file `config_file` beside it, and for the item files in its
// "state" and "status" folders when it is the configuration those belong to.
void remove_stale_config_temporaries(std::filesystem::path const& config_file);

}  // namespace KVO_Core
