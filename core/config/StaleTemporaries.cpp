/*
 * Removes temporary files that interrupted whole-file replaces left behind.
 * remove_stale_temporaries scans one folder, keeps only regular files whose names mark them as
 * temporaries of the given name (or of any name), and unlinks those last modified before now minus
 * `age`. remove_stale_config_temporaries runs it on the configuration's folder and, only when that
 * folder is the data directory, on the state and status folders as well.
 */
#include "core/config/StaleTemporaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "core/config/ItemFiles.h"
#include "core/config/StateLocation.h"
#include "core/config/StatusFile.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/TemporaryNames.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

// Of `name`, or of any name when it is empty.
bool temporary_of(std::string const& name, std::string const& candidate) {
  // With a name, only that file's temporaries match; with none, any name from which
  // temporary_owner recovers an owner matches.
  if (!name.empty()) return Utilities::FilesystemUtil::is_temporary_name(name, candidate);
  return Utilities::FilesystemUtil::temporary_owner(candidate).has_value();
}

}  // namespace

void remove_stale_temporaries(std::filesystem::path const& folder, std::string const& name,
                              std::chrono::seconds age) {
  // With age 600 s and the clock at T, the cutoff is T − 600; a file modified exactly at the
  // cutoff is kept.
  std::time_t const before = std::time(nullptr) - age.count();
  std::error_code error;
  // The error_code forms do not throw: a missing or unreadable folder ends the loop at once, and
  // an error while iterating stops the scan after the entries already handled.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::string const file_name = entry->path().filename().string();
    if (!temporary_of(name, file_name)) continue;
    struct stat seen {};
    // Judged by what stands there, not by what a link points to.
    if (::lstat(entry->path().c_str(), &seen) != 0 || !S_ISREG(seen.st_mode)) continue;
    // Younger files may still belong to a writer that has not renamed them yet.
    if (seen.st_mtime >= before) continue;
    // ENOENT means the file went away between the listing and the unlink, so there is nothing to
    // warn about.
    if (::unlink(entry->path().c_str()) != 0 && errno != ENOENT)
      Utilities::log_at(Utilities::LogLevel::Warning,
                        Utilities::translation::translate(
                            "config_leftover_not_removed",
                            {Utilities::from_path(entry->path()),
                             Utilities::util::string_to_wstring(std::strerror(errno))}));
  }
}

void remove_stale_config_temporaries(std::filesystem::path const& config_file) {
  remove_stale_temporaries(config_file.parent_path(), config_file.filename().string(),
                           STALE_TEMPORARY_AGE);
  std::error_code error;
  // equivalent reports false when either path cannot be examined, so on any error only the
  // configuration's own folder is cleaned.
  if (!std::filesystem::equivalent(config_file.parent_path(), data_dir(), error)) return;
  // An empty name matches the temporaries of every item file in these folders.
  remove_stale_temporaries(sync_state_dir(), "", STALE_TEMPORARY_AGE);
  remove_stale_temporaries(item_status::status_dir(), "", STALE_TEMPORARY_AGE);
}

}  // namespace KVO_Core
