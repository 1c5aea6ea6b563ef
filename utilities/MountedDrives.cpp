#include "utilities/MountedDrives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/MountTable.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"

namespace Utilities {

namespace {
// A reading serves questions for this long (inclusive).
constexpr std::chrono::microseconds CACHE_LIFE{10'000'000};
// A mount point that lost its device is looked up in a reading at most this old.
constexpr std::chrono::milliseconds RECHECK_AFTER{100};
// The kernel's flag of a changed mount table is looked at no more often than this.
constexpr std::chrono::milliseconds CHANGES_LOOKED_EVERY{100};
// A folder's mount and device, once compared, are taken as they were for this long.
constexpr std::chrono::milliseconds FOLDER_LOOK_SERVES{100};

// An absolute path without ".", ".." or an empty element is its own normal form: the walk's paths
// are, and they need no normalising for every file.
bool plain_absolute(std::string const& path) {
  if (path.empty() || path[0] != '/' || (path.size() > 1 && path.back() == '/')) return false;
  std::size_t start = 1;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view const element(path.data() + start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// The normal form of p, without a trailing separator.
std::filesystem::path normal_of(std::filesystem::path const& p, std::error_code& ec) {
  if (plain_absolute(p.native())) return p;
  std::filesystem::path path = std::filesystem::absolute(p, ec).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}
}  // namespace

MountedDrives& MountedDrives::instance() {
  static MountedDrives drives;
  return drives;
}

MountedDrives::MountedDrives(ClockSource clock) : clock_(std::move(clock)) {}

bool MountedDrives::drive_mounted(std::filesystem::path const& p, std::wstring const& text) {
  log_at(LogLevel::Debug, L"MountedDrives::drive_mounted");
  std::lock_guard<std::mutex> guard(mutex_);
  std::error_code ec;
  std::filesystem::path const path = normal_of(p, ec);
  // A known mount point is the one path whose answer its folder cannot give.
  std::string const& normal = path.native();
  std::size_t const last = normal.rfind('/');
  std::string const folder = last == 0 ? std::string("/") : normal.substr(0, last);
  bool const plain = !ec && path.has_relative_path() && known_mount_points_.count(normal) == 0;
  auto const found =
      plain && !time_elapsed_locked() ? folder_answers_.find(folder) : folder_answers_.end();
  // A walk asks for every file of a folder in turn: a look at the folder serves it a moment.
  if (found != folder_answers_.end() && clock_() - found->second.looked <= FOLDER_LOOK_SERVES)
    return found->second.mounted;
  struct statx st {};
  bool const keyed =
      plain && ::statx(AT_FDCWD, folder.c_str(), AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &st) == 0 &&
      (st.stx_mask & STATX_MNT_ID) != 0;
  FolderAnswer const now{st.stx_mnt_id, ::makedev(st.stx_dev_major, st.stx_dev_minor), false,
                         clock_()};
  if (keyed && found != folder_answers_.end() && found->second.mount_id == now.mount_id &&
      found->second.device == now.device) {
    found->second.looked = now.looked;
    return found->second.mounted;
  }
  bool const mounted = answer(p, text);
  // The first reading may have made the path a known mount point.
  if (keyed && known_mount_points_.count(normal) == 0)
    folder_answers_[folder] = {now.mount_id, now.device, mounted, now.looked};
  return mounted;
}

bool MountedDrives::answer(std::filesystem::path const& p, std::wstring const& text) {
  if (!time_elapsed_locked()) return check(p) && !below_absent_mount(p);
  auto const root = FilesystemUtil::get_mount_root(p);
  if (!root) return false;
  return refresh(root->string(), text) && !below_absent_mount(p);
}

bool MountedDrives::time_elapsed_locked() {
  Clock::time_point const now = clock_();
  // A walk asks for every file: the kernel's flag is looked at a few times a second at most.
  if (changes_ && !table_changed_ && now - changes_looked_ >= CHANGES_LOOKED_EVERY) {
    changes_looked_ = now;
    table_changed_ = changes_->changed();
  }
  return table_changed_ ||
         std::chrono::duration_cast<std::chrono::microseconds>(now - last_reading_) > CACHE_LIFE;
}

bool MountedDrives::below_absent_mount(std::filesystem::path const& p) {
  std::error_code ec;
  std::string const path = std::filesystem::absolute(p, ec).lexically_normal().string();
  if (ec) return false;
  for (std::string const& known : known_mount_points_) {
    if (known == "/" || path.compare(0, known.size(), known) != 0) continue;
    if (path.size() > known.size() && path[known.size()] != '/') continue;
    if (FilesystemUtil::is_mountpoint(known)) continue;
    // Not on a device of its own: unmounted, or a bind mount within one file system. Only the
    // kernel's table tells them apart, and a cached one may predate the unmount.
    if (clock_() - last_reading_ > RECHECK_AFTER) read_table();
    bool listed = false;
    for (auto const& mount : mounts_) listed = listed || mount.mount_point == known;
    if (!listed) return true;
  }
  return false;
}

bool MountedDrives::check(std::filesystem::path const& p) {
  log_at(LogLevel::Debug, L"MountedDrives::check");
  auto const root = FilesystemUtil::get_mount_root(p);
  if (!root) return false;
  for (auto const& mount : mounts_)
    if (std::filesystem::path(mount.mount_point) == *root) return true;
  return false;
}

bool MountedDrives::refresh(std::string const& root, std::wstring const&) {
  log_at(LogLevel::Debug, L"MountedDrives::refresh");
  read_table();
  if (known_mount_points_.empty()) {
    for (auto const& entry : parse_fstab("/etc/fstab"))
      if (entry.mount_point.size() > 1 && entry.mount_point.front() == '/' && entry.type != "swap")
        known_mount_points_.insert(
            std::filesystem::path(entry.mount_point).lexically_normal().string());
  }
  for (auto const& mount : mounts_)
    known_mount_points_.insert(
        std::filesystem::path(mount.mount_point).lexically_normal().string());
  for (auto const& mount : mounts_)
    if (mount.mount_point == root) return true;
  return false;
}

void MountedDrives::read_table() {
  mounts_.clear();
  folder_answers_.clear();
  last_reading_ = clock_();
  // Opened before the table is read: a change while it is read shows at the next question.
  changes_.emplace();
  table_changed_ = false;
  changes_looked_ = last_reading_;
  for (auto& entry : platform::mounted_filesystems())
    mounts_.push_back(
        {std::move(entry.device), std::move(entry.mount_point), std::move(entry.type)});
}

bool MountedDrives::time_elapsed() {
  std::lock_guard<std::mutex> guard(mutex_);
  return time_elapsed_locked();
}

bool MountedDrives::mount_point_exist(std::string const& mount_point) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto const& mount : mounts_)
    if (mount.mount_point == mount_point) return true;
  return false;
}

std::string get_mount_point(std::filesystem::path const& p) {
  auto const root = FilesystemUtil::get_mount_root(p);
  return root ? root->string() : std::string();
}

std::vector<FstabEntry> parse_fstab(std::string const& file) {
  std::vector<FstabEntry> entries;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    FstabEntry entry;
    if (fields >> entry.device >> entry.mount_point >> entry.type >> entry.options >> entry.dump >>
        entry.pass)
      entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace Utilities
