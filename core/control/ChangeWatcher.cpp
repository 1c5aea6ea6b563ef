/*
 * Tracks, for each item key, whether its directories are being watched and when a change was last
 * reported. The backend's callbacks (changed, changed_everywhere, lost, missing) update the
 * entries under the mutex. The control side polls watching and last_change, resets the change with
 * clear, and calls resume for keys left waiting by missing. OwnFiles decides which paths are the
 * program's own files, so that their events can be ignored.
 */
#include "core/control/ChangeWatcher.h"

#include <system_error>

#include "core/config/SyncItem.h"
#include "core/control/ChangeWatcherBackend.h"
#include "utilities/Logging.h"
#include "utilities/TemporaryNames.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

// If canonicalizing fails, the path is only normalized lexically.
std::string weakly_canonical_text(std::filesystem::path const& p) {
  std::error_code ec;
  std::filesystem::path const c = std::filesystem::weakly_canonical(p, ec);
  return (ec ? p : c).lexically_normal().string();
}

// Matches whole components only: "/a/b/c" lies below "/a/b" but "/a/bc" does not. A directory
// ending in "/", such as "/", covers every path under it.
bool at_or_below(std::string const& path, std::string const& dir) {
  if (dir.empty() || path.compare(0, dir.size(), dir) != 0) return false;
  return path.size() == dir.size() || dir.back() == '/' || path[dir.size()] == '/';
}

void log_watching(char const* message_id, std::wstring const& key, std::string const& path) {
  Utilities::log_at(Utilities::LogLevel::Info,
                    Utilities::translation::translate(
                        message_id, {key, Utilities::util::string_to_wstring(path)}));
}

}  // namespace

// Paths are stored in the same canonical text form that covers compares against. Empty paths are
// skipped.
OwnFiles::OwnFiles(std::vector<std::filesystem::path> const& folders,
                   std::vector<std::filesystem::path> const& files) {
  for (auto const& f : folders)
    if (!f.empty()) folders_.push_back(weakly_canonical_text(f));
  for (auto const& f : files)
    if (!f.empty()) files_.push_back(weakly_canonical_text(f));
}

bool OwnFiles::covers(std::string const& path) const {
  // A copy being staged is never synchronised, and a copy that fails verification (a log written
  // while it is copied) leaves nothing but these events behind.
  std::string const name = std::filesystem::path(path).filename().string();
  // A name that the default exclusions reject counts as the program's own.
  if (is_excluded(Utilities::util::string_to_wstring(name), Exclusions{})) return true;
  for (auto const& folder : folders_)
    if (at_or_below(path, folder)) return true;
  for (auto const& file : files_) {
    // The file itself or its ".tmp" sibling.
    if (path == file || path == file + ".tmp") return true;
    std::filesystem::path const own(file);
    // A temporary name derived from an own file counts only in that file's directory.
    if (std::filesystem::path(path).parent_path() == own.parent_path() &&
        Utilities::FilesystemUtil::is_temporary_name(own.filename().string(), name))
      return true;
  }
  return false;
}

ChangeWatcher::ChangeWatcher(std::vector<WatchedDir> const& dirs, OwnFiles own_files)
    : own_files_(std::move(own_files)) {
  // Several directories can share one key and then share one entry.
  for (WatchedDir const& dir : dirs) entries[dir.key].paths.push_back(dir.path);
  // The backend is built after the entries exist, so its callbacks find their keys.
  backend = std::make_unique<Backend>(*this, dirs);
}

// The backend is destroyed first, so no callback reaches the entries or the mutex while they are
// torn down.
ChangeWatcher::~ChangeWatcher() { backend.reset(); }

void ChangeWatcher::changed(std::wstring const& key) {
  std::lock_guard lock(mutex);
  auto it = entries.find(key);
  // Changes for a key that is not being watched are ignored.
  if (it != entries.end() && it->second.watched) it->second.last_change = Clock::now();
}

void ChangeWatcher::changed_everywhere() {
  std::lock_guard lock(mutex);
  Clock::time_point const now = Clock::now();
  for (auto& [key, entry] : entries)
    if (entry.watched) entry.last_change = now;
}

void ChangeWatcher::lost(std::wstring const& key, std::string const& path) {
  {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end()) return;
    // A lost stream also ends any waiting, so resume will not retry that key. The log line is
    // written only when the key was being watched.
    it->second.waiting = false;
    if (!it->second.watched) return;
    it->second.watched = false;
  }
  log_watching("watching_unavailable", key, path);
}

void ChangeWatcher::missing(std::wstring const& key, std::string const& path) {
  {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end() || !it->second.watched) return;
    it->second.watched = false;
    // Waiting marks the key as one that resume may try again.
    it->second.waiting = true;
  }
  log_watching("watching_unavailable", key, path);
}

bool ChangeWatcher::resume(std::wstring const& key) {
  {
    std::lock_guard lock(mutex);
    auto it = entries.find(key);
    if (it == entries.end() || !it->second.waiting) return false;
  }
  // Without the lock: the event thread stamps entries while it holds the loop's lock.
  if (!backend->resume(key)) return false;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex);
    Entry& entry = entries[key];
    if (!entry.waiting) return false;  // a stream was lost meanwhile
    entry.waiting = false;
    entry.watched = true;
    paths = entry.paths;
  }
  // Logging happens outside the lock, one line per directory of the key.
  for (std::string const& path : paths) log_watching("watching_changes", key, path);
  return true;
}

bool ChangeWatcher::watching(std::wstring const& key) const {
  std::lock_guard lock(mutex);
  auto it = entries.find(key);
  return it != entries.end() && it->second.watched;
}

std::optional<ChangeWatcher::Clock::time_point> ChangeWatcher::last_change(
    std::wstring const& key) const {
  std::lock_guard lock(mutex);
  auto it = entries.find(key);
  if (it == entries.end()) return std::nullopt;
  return it->second.last_change;
}

void ChangeWatcher::clear(std::wstring const& key, Clock::time_point t) {
  std::lock_guard lock(mutex);
  auto it = entries.find(key);
  // The change is reset only if it is older than t. A change stamped after t, for example during
  // the run being cleared, survives.
  if (it != entries.end() && it->second.last_change && *it->second.last_change < t)
    it->second.last_change.reset();
}

}  // namespace KVO_Core
