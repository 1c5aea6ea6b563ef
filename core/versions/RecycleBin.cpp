/*
 * Moves files and trees into a recycle bin folder and back out. add_refusal checks the relative
 * name, the source and the destination, and makes the bin's folders private. move then renames
 * without replacing, falling back to copying under a staging name and removing the source.
 * take_item, remove_item, has_item and list_items address entries by the same relative path under
 * bin_path. Each of these, and add_refusal, holds mutex_ for its whole run, so their steps do not
 * interleave on the one instance.
 */
#include "core/versions/RecycleBin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/config/Settings.h"
#include "platform/FileDescriptor.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;
namespace FilesystemUtil = Utilities::FilesystemUtil;
namespace translation = Utilities::translation;
namespace util = Utilities::util;
using FilesystemUtil::FileInfoResult;
using Utilities::from_path;
using Utilities::Logging;
using Utilities::LogLevel;

namespace {

constexpr FileInfoResult DONE = FileInfoResult::no_failure;
constexpr FileInfoResult NOT_THERE = FileInfoResult::file_not_exist;
constexpr FileInfoResult WRITE_ERROR = FileInfoResult::file_info_write_error;
constexpr FileInfoResult DISK_FULL = FileInfoResult::disk_full;
constexpr FileInfoResult READ_ONLY = FileInfoResult::filesystem_read_only;
constexpr FileInfoResult BIN_FULL = FileInfoResult::recycle_bin_full;

void log_path(LogLevel level, char const* id, fs::path const& path) {
  Logging::instance().log(level, translation::translate(id), from_path(path));
}

// Something is at path (a link itself counts) and its status could be read.
bool occupied(fs::path const& path) {
  std::error_code error;
  auto status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

FileInfoResult create_parent(fs::path const& path) {
  auto parent = path.parent_path();
  if (parent.empty()) return DONE;
  std::error_code error;
  // This is logged as fatal here; add_refusal maps a full disk to a full bin.
  auto refusal = FilesystemUtil::create_directory_refusal(parent, error);
  if (refusal != DONE) log_path(LogLevel::FatalError, "recycle_bin_dir_not_creatable", parent);
  return refusal;
}

// The bin keeps deleted files with their own modes: its folders are private, so that what a user
// deleted from a private folder is not open to every user in the bin, whatever the umask. Only
// folders the bin makes get this mode (above the root they are the user's, made as usual); the
// check of create_parent then finds them or gives the reason.
void make_private_folders(fs::path const& root, fs::path const& relative_parent) {
  std::error_code ignored;
  // Folders above the root are made first with ordinary modes, so only the bin's own folders get
  // 0700.
  if (auto const above = root.parent_path(); !above.empty())
    (void)FilesystemUtil::create_directory_refusal(above, ignored);
  // An existing folder keeps its mode, since mkdir then fails and its result is ignored.
  fs::path folder = root;
  (void)::mkdir(folder.c_str(), 0700);
  // For a relative parent "x/y", this makes root/x and then root/x/y.
  for (auto const& element : relative_parent) {
    folder /= element;
    (void)::mkdir(folder.c_str(), 0700);
  }
}

// A default bin made before its folders were private is closed to other users, not only its
// newer folders. A folder named in the settings may be the user's own: its mode stays theirs.
void close_default_root(fs::path const& root) {
  if (root.lexically_normal() != default_recycle_bin_path().lexically_normal()) return;
  // The folder is opened without following links and checked through the descriptor, so the mode
  // change hits the very folder that was checked.
  platform::FileDescriptor const folder(
      ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // Only a folder owned by the effective user is changed.
  if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid()) return;
  // Clears the group and other bits and keeps the owner and special bits: 0755 becomes 0700.
  if ((status.st_mode & 077) != 0) (void)::fchmod(folder.get(), status.st_mode & 07700);
}

void discard_copy(fs::path const& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

// Copies the write times of source's entries to their copies; links keep theirs.
void carry_times(fs::path const& source, fs::path const& copy) {
  std::error_code error;
  // A link keeps its own time, since copy_symlinks made its copy a link too.
  if (fs::is_symlink(source, error)) return;
  auto time = fs::last_write_time(source, error);
  if (!error) fs::last_write_time(copy, time, error);
  if (!fs::is_directory(source, error)) return;
  // The walk stops at the first iteration error; an error on one entry only skips that entry.
  for (fs::recursive_directory_iterator it(source, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    auto entry_time = fs::last_write_time(it->path(), ignored);
    // Each entry's copy is found by its path relative to source, placed under copy.
    if (!ignored)
      fs::last_write_time(copy / it->path().lexically_relative(source), entry_time, ignored);
  }
}

}  // namespace

RecycleBin::RecycleBin() = default;

RecycleBin& RecycleBin::instance() {
  // A function-local static singleton, built on first use.
  static RecycleBin bin;
  return bin;
}

fs::path RecycleBin::bin_path() const { return recycle_bin_path(); }

void RecycleBin::bin_path(fs::path const& root) { set_recycle_bin_path(root); }

bool RecycleBin::check_relative(fs::path const& relative) const {
  // Empty or rooted paths are refused, since root / relative would then not lie under the bin.
  if (relative.empty() || relative.has_root_name() || relative.has_root_directory()) {
    log_path(LogLevel::Error, "recycle_bin_absolute_path", relative);
    return false;
  }
  // lexically_normal folds inner "..": "a/../b" becomes "b", while "../b" keeps its ".." and is
  // refused below.
  auto normal = relative.lexically_normal();
  bool escapes = false;
  for (auto const& element : normal)
    if (element == "..") escapes = true;
  // "." and "a/.." name the bin itself, which no item may be.
  if (escapes || normal.empty() || normal == ".") {
    log_path(LogLevel::Error, "recycle_bin_path_escapes", relative);
    return false;
  }
  return true;
}

FileInfoResult RecycleBin::move(fs::path const& source, fs::path const& destination) const {
  // A no-replace rename comes first. Only a failure other than an existing target falls through to
  // copying.
  auto error = Utilities::no_clobber::rename(source, destination);
  if (!error) return DONE;
  if (error == std::errc::file_exists) {
    log_path(LogLevel::Error, "recycle_bin_target_exists", destination);
    return WRITE_ERROR;
  }

  std::error_code status_error;
  auto status = fs::symlink_status(source, status_error);
  bool is_directory = !status_error && fs::is_directory(status);
  // The space check runs only for a regular file whose size can be read; trees skip it.
  if (!status_error && fs::is_regular_file(status)) {
    std::error_code size_error;
    auto size = fs::file_size(source, size_error);
    auto room = FilesystemUtil::free_space(destination.parent_path());
    // Reported as DISK_FULL, which add_refusal turns into BIN_FULL.
    if (!size_error && room && *room < size) return DISK_FULL;
  }

  // The copy is made under a staging name and moved onto the destination without replacing, so
  // nothing that appears there meanwhile is overwritten and no half copy is ever visible there.
  auto staging = Utilities::no_clobber::staging_name(destination);
  // noted records the staging path as a local entry for as long as move runs.
  Utilities::staging::Noted const noted(
      {Utilities::staging::Kind::Local, Utilities::from_path(staging), {}});
  // copy_symlinks copies links as links instead of their targets.
  std::error_code copy_error;
  fs::copy(source, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
           copy_error);
  if (!copy_error) {
    // Times are carried before the rename, so the copy at the destination already has them.
    carry_times(source, staging);
    copy_error = Utilities::no_clobber::rename(staging, destination);
  }
  if (copy_error) {
    Logging::instance().log(LogLevel::Error, translation::translate("recycle_bin_move_failed"),
                            from_path(source), from_path(destination),
                            util::string_to_wstring(copy_error.message()));
    // The partial staging copy is removed after any copy or rename failure.
    discard_copy(staging);
    return FilesystemUtil::reason_for_write_failure(copy_error);
  }

  std::error_code remove_error;
  // The source is removed only once the copy is in place; a failure here leaves both.
  fs::remove_all(source, remove_error);
  if (!remove_error) return DONE;
  log_path(LogLevel::Error, "recycle_bin_source_not_deletable", source);
  // A file left at the source must not exist twice; a partly removed tree keeps its copy.
  if (!is_directory && occupied(source)) discard_copy(destination);
  return FilesystemUtil::reason_for_write_failure(remove_error);
}

FileInfoResult RecycleBin::add_refusal(fs::path const& file, fs::path const& relative) {
  std::lock_guard lock(mutex_);
  fs::path const root = bin_path();
  // Checked before the filesystem is touched, so a bad name creates no folder.
  if (!check_relative(relative)) return WRITE_ERROR;
  // Only the error matters here. symlink_status reports a dangling link as present.
  std::error_code error;
  (void)fs::symlink_status(file, error);
  if (error) {
    // A missing source is returned as NOT_THERE without a log line.
    if (error == std::errc::no_such_file_or_directory) return NOT_THERE;
    log_path(LogLevel::Error, "recycle_bin_file_not_exist", file);
    return FilesystemUtil::reason_for_write_failure(error);
  }
  auto parent = file.parent_path();
  // A source on a read-only filesystem could not be removed after copying, so it is refused before
  // anything is made in the bin.
  if (FilesystemUtil::read_only_filesystem(parent.empty() ? fs::path(".") : parent))
    return READ_ONLY;
  auto destination = root / relative.lexically_normal();
  // A taken destination is refused early; the no-replace rename in move checks again.
  if (occupied(destination)) {
    log_path(LogLevel::Error, "recycle_bin_target_exists", destination);
    return WRITE_ERROR;
  }
  // The private folders are made before create_parent, which then finds them and reports only
  // failures.
  close_default_root(root);
  make_private_folders(root, relative.lexically_normal().parent_path());
  // A full disk while making folders or moving means the bin's filesystem is full.
  if (auto refusal = create_parent(destination); refusal != DONE)
    return refusal == DISK_FULL ? BIN_FULL : refusal;
  if (auto refusal = move(file, destination); refusal != DONE)
    return refusal == DISK_FULL ? BIN_FULL : refusal;
  Logging::instance().log(LogLevel::Debug, L"Papierkorb: verschoben " + from_path(file));
  return DONE;
}

bool RecycleBin::add_item(fs::path const& file, fs::path const& relative) {
  return add_refusal(file, relative) == DONE;
}

// The relative path serves as both source and bin name, so the source resolves against the working
// directory.
bool RecycleBin::add_item(fs::path const& relative) { return add_item(relative, relative); }

bool RecycleBin::has_item(fs::path const& relative) const {
  std::lock_guard lock(mutex_);
  fs::path const root = bin_path();
  if (!check_relative(relative)) return false;
  return occupied(root / relative.lexically_normal());
}

bool RecycleBin::take_item(fs::path const& relative, fs::path const& destination) {
  std::lock_guard lock(mutex_);
  fs::path const root = bin_path();
  if (!check_relative(relative)) return false;
  auto source = root / relative.lexically_normal();
  if (!occupied(source)) {
    log_path(LogLevel::Error, "recycle_bin_file_not_inside", relative);
    return false;
  }
  if (occupied(destination)) {
    log_path(LogLevel::Error, "recycle_bin_target_exists", destination);
    return false;
  }
  // The move is attempted only if the destination's parent could be made.
  if (create_parent(destination) != DONE || move(source, destination) != DONE) return false;
  Logging::instance().log(LogLevel::Debug,
                          L"Papierkorb: wiederhergestellt " + from_path(destination));
  return true;
}

bool RecycleBin::restore_item(fs::path const& relative) {
  // The item is restored to its own relative path, resolved against the working directory.
  return take_item(relative, relative.lexically_normal());
}

bool RecycleBin::remove_item(fs::path const& relative) {
  std::lock_guard lock(mutex_);
  fs::path const root = bin_path();
  if (!check_relative(relative)) return false;
  auto normal = relative.lexically_normal();
  std::error_code error;
  // fs::remove takes only a file, a link or an empty folder, so a folder entry with contents
  // stays.
  if (!fs::remove(root / normal, error) || error) return false;
  // Empty parent folders are removed upward until one cannot be removed. The loop ends before the
  // root, since the path runs out first.
  for (auto folder = normal.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    std::error_code ignored;
    if (!fs::remove(root / folder, ignored)) break;
  }
  return true;
}

std::vector<fs::path> RecycleBin::list_items() const {
  std::lock_guard lock(mutex_);
  fs::path const root = bin_path();
  std::vector<fs::path> items;
  std::error_code error;
  // A missing bin lists as empty.
  if (!fs::exists(root, error) || error) return items;
  fs::recursive_directory_iterator it(root, error), end;
  // The loop also runs on an error, so an error from construction or increment is logged before
  // stopping.
  while (it != end || error) {
    if (error) {
      log_path(LogLevel::Error, "recycle_bin_dir_unreadable", root);
      break;
    }
    std::error_code kind_error;
    // Entries that are folders, links to folders included, are left out; every other entry is
    // listed relative to the root.
    if (!it->is_directory(kind_error)) items.push_back(it->path().lexically_relative(root));
    it.increment(error);
  }
  return items;
}

}  // namespace KVO_Core
