/*
 * Serves the local side of a pass with POSIX calls: folder listings by path or through an open
 * descriptor, file observation, byte copies through block_copy, publishing staged files by rename,
 * and removing, creating, timing and linking entries. A failing operation returns a PlaceFailure
 * built from its errno or refusal reason, and an empty one on success. A process-wide ReportedOnce
 * set keeps a missing path's Info line from repeating across passes until the path is seen present
 * or a copy arrives there. Only paths beginning with "/" are local.
 */
#include "core/sync/sides/LocalPlace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/run/SyncReport.h"
#include "core/sync/common/ReportedOnce.h"
#include "core/sync/sides/LocalBlockCopy.h"
#include "core/versions/DeleteOrRecycle.h"
#include "platform/FolderEntries.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Links.h"
#include "utilities/Logging.h"
#include "utilities/MountedDrives.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;
namespace fsu = Utilities::FilesystemUtil;
using Utilities::LogLevel;

namespace {

// A path found missing in every pass (the target of an empty source file that is not copied) is
// said once while it stays missing. A copy that puts a file there takes it out again, so the set
// holds only what is still missing, not every file the service ever copied anew.
ReportedOnce missing_paths;

fs::path parent_of(std::wstring const& path) {
  auto folder = Utilities::to_path(path).parent_path();
  // A bare file name has an empty parent, so "." makes the free-space question ask about the
  // current folder instead.
  return folder.empty() ? fs::path(".") : folder;
}

PlaceFailure written(std::wstring const& path, std::error_code const& error) {
  // No error gives an empty failure; otherwise it carries the write-failure reason and the error's
  // system message as wide text.
  if (!error) return {};
  return {fsu::reason_for_write_failure(error), path,
          Utilities::util::string_to_wstring(error.message())};
}

PlaceFailure refusal(std::wstring const& path, fsu::FileInfoResult reason) {
  // Reason 0 means success and gives an empty failure; a refusal carries no text of its own.
  if (reason == 0) return {};
  return {reason, path, {}};
}

EntryKind kind_of(platform::FolderEntryKind kind) {
  switch (kind) {
    case platform::FolderEntryKind::File:
      return EntryKind::File;
    case platform::FolderEntryKind::Directory:
      return EntryKind::Directory;
    case platform::FolderEntryKind::Link:
      return EntryKind::Link;
    // Any other platform kind becomes Other.
    default:
      return EntryKind::Other;
  }
}

// `at_fd` is the folder's descriptor, or AT_FDCWD with `base` the folder's path and "/".
PlaceListing listing_of(std::wstring const& folder, platform::FolderEntries listed, int at_fd,
                        std::string const& base) {
  PlaceListing listing;
  listing.entries.reserve(listed.entries.size());
  for (platform::FolderEntry& raw : listed.entries) {
    PlaceEntry entry{Utilities::from_path(fs::path(raw.name)), kind_of(raw.kind)};
    // decodable is false for a name whose raw bytes are not valid UTF-8.
    entry.decodable = Utilities::util::valid_utf8(raw.name);
    // Only a link costs a look of its own.
    if (platform::FolderEntryKind led{};
        entry.kind == EntryKind::Link && platform::followed_kind_at(at_fd, base + raw.name, led))
      entry.leads_to = kind_of(led);
    listing.entries.push_back(std::move(entry));
  }
  // Entries read before a failure are still returned, and complete false tells the caller they may
  // be only part of the folder.
  if (listed.error == 0) return listing;
  listing.complete = false;
  listing.error = std::error_code(listed.error, std::generic_category());
  listing.failure = {fsu::reason_for_failure(listing.error), folder,
                     fsu::failure_text(listing.error)};
  return listing;
}

}  // namespace

bool LocalPlace::holds(std::wstring const& path) const { return !path.empty() && path[0] == L'/'; }

PlaceListing LocalPlace::list(std::wstring const& folder) const {
  std::string const path = Utilities::to_path(folder).native();
  // base ends in "/" so that an entry's raw name can be appended to it for the follow-up look at a
  // link, made relative to AT_FDCWD.
  return listing_of(folder, platform::list_folder(path), AT_FDCWD,
                    path.ends_with('/') ? path : path + "/");
}

PlaceListing LocalPlace::list_open(std::wstring const& folder, int folder_fd) const {
  if (folder_fd < 0) return list(folder);
  // With a valid descriptor, links are looked up relative to it and base stays empty; a negative
  // descriptor falls back to listing by path.
  return listing_of(folder, platform::list_folder(folder_fd), folder_fd, {});
}

Standing LocalPlace::observe(std::wstring const& path, ObservedFile& seen, std::wstring& error_text,
                             fsu::ChangeStamp* stamp) const {
  // fileinfo fills the size and mtime and returns a reason, which standing turns into the outcome
  // and, where needed, a line.
  return standing(path, fsu::fileinfo(path, seen.size, seen.mtime, stamp), error_text);
}

Standing LocalPlace::observe_absent(std::wstring const& path, std::wstring& error_text) const {
  // An unmounted volume does not count as the file's absence: it goes through standing as
  // drive_not_mounted, which reports the side unmounted.
  bool const mounted =
      Utilities::MountedDrives::instance().drive_mounted(Utilities::to_path(path), path);
  // The walk's listing found no such entry: a line saying so would stand beside every copy's.
  if (mounted) return Standing::Missing;
  return standing(path, fsu::drive_not_mounted, error_text);
}

// A copy that put a file at the path ends its once-only missing note, so a later disappearance is
// told again.
void LocalPlace::arrived(std::wstring const& path) const { missing_paths.erase(path); }

Standing LocalPlace::standing(std::wstring const& path, fsu::FileInfoResult reason,
                              std::wstring& error_text) const {
  if (reason == 0) {
    // Seeing the file present also ends the once-only note.
    missing_paths.erase(path);
    return Standing::Present;
  }
  bool const missing = reason == fsu::file_not_exist || reason == fsu::directory_not_exist;
  // Where no line is written, there is nothing to say once.
  bool const told = Utilities::Logging::instance().should_log(LogLevel::Info) &&
                    (!missing || missing_paths.insert(path));
  Standing const standing = missing                            ? Standing::Missing
                            : reason == fsu::drive_not_mounted ? Standing::Unavailable
                                                               : Standing::Unreadable;
  // The pass did not reach this side, whatever else it did.
  if (standing == Standing::Unavailable) report_sync_unmounted(path);
  // The text goes back only for an unreadable entry whose caller holds no text yet, so the first
  // reason the caller saw is kept.
  bool const kept = standing == Standing::Unreadable && error_text.empty();
  // The text of a new file's absence is made only where a line is written.
  if (!told && !kept) return standing;
  std::wstring const text = fsu::make_error_message(reason) + L": " + path;
  if (told) Utilities::log_at(LogLevel::Info, text);
  if (kept) error_text = text;
  return standing;
}

std::optional<EntryInfo> LocalPlace::entry(std::wstring const& path) const {
  fs::path const p = Utilities::to_path(path);
  std::error_code ec;
  fs::file_status const status = fs::symlink_status(p, ec);
  // not_found is tested before ec, so a missing entry counts as known absent whatever ec holds;
  // any other error leaves the answer unknown.
  if (status.type() == fs::file_type::not_found) return EntryInfo{};
  if (ec) return std::nullopt;
  EntryInfo info;
  info.exists = true;
  info.is_dir = status.type() == fs::file_type::directory;
  // For an entry that is not a link, the target fields stay at their defaults.
  if (status.type() != fs::file_type::symlink) return info;
  Utilities::symlink_util::LinkInfo const link = Utilities::symlink_util::link_info(p);
  // A link whose text cannot be read makes the whole answer unknown rather than a partial one.
  if (link.reason != 0) return std::nullopt;
  info.is_link = true;
  info.target = Utilities::from_path(link.text);
  info.resolves = link.target_exists;
  info.target_is_dir = link.target_is_dir;
  return info;
}

bool LocalPlace::exists(std::wstring const& path) const {
  struct stat st {};
  // lstat does not follow a link, so a dangling link counts as existing.
  return ::lstat(Utilities::to_path(path).c_str(), &st) == 0;
}

Presence LocalPlace::folder(std::wstring const& path) const {
  std::error_code ec;
  // status follows links, so a link to a folder is Present; a missing path or a non-folder gives
  // Absent, and only an error other than not_found gives Unknown.
  fs::file_status const status = fs::status(Utilities::to_path(path), ec);
  if (status.type() == fs::file_type::directory) return Presence::Present;
  if (ec && status.type() != fs::file_type::not_found) return Presence::Unknown;
  return Presence::Absent;
}

std::optional<std::wstring> LocalPlace::real_path(std::wstring const& path) const {
  std::error_code ec;
  // canonical resolves every link and fails for a path that does not exist.
  fs::path const real = fs::canonical(Utilities::to_path(path), ec);
  if (ec) return std::nullopt;
  return Utilities::from_path(real);
}

CopyResult LocalPlace::write(Place const& from_side, std::wstring const& from,
                             std::wstring const& path, std::wstring const&, UploadCondition const&,
                             CopyFailure& failure) const {
  // A remote source copies into the local path through its own read_into; a local source goes
  // through block_copy directly.
  if (from_side.remote()) return from_side.read_into(from, path, failure);
  return block_copy(from, path, failure);
}

CopyResult LocalPlace::read_into(std::wstring const& path, std::wstring const& local_file,
                                 CopyFailure& failure) const {
  return block_copy(path, local_file, failure);
}

PlaceFailure LocalPlace::publish(std::wstring const& staged, std::wstring const& path,
                                 bool replace) const {
  fs::path const from = Utilities::to_path(staged);
  fs::path const to = Utilities::to_path(path);
  // With replace, a plain rename puts the staged file over any existing one; otherwise
  // no_clobber::rename fails when something already stands at the path.
  std::error_code const error =
      replace
          ? (::rename(from.c_str(), to.c_str()) == 0 ? std::error_code() : fsu::last_stream_error())
          : Utilities::no_clobber::rename(from, to);
  if (!error) return {};
  return {fsu::reason_for_write_failure(error), path, fsu::failure_text(error)};
}

Renamed LocalPlace::rename(std::wstring const& from, std::wstring const& to,
                           PlaceFailure& failure) const {
  std::error_code const error =
      Utilities::no_clobber::rename(Utilities::to_path(from), Utilities::to_path(to));
  // failure is assigned on every call and comes back empty on success.
  failure = written(to, error);
  if (!error) return Renamed::Done;
  // file_exists from the no-clobber rename means something already stands at to, so the result is
  // Taken rather than Failed.
  return error == std::errc::file_exists ? Renamed::Taken : Renamed::Failed;
}

PlaceFailure LocalPlace::remove_file(std::wstring const& path) const {
  return refusal(path, fsu::remove_refusal(path));
}

PlaceFailure LocalPlace::discard(std::wstring const& path) const {
  return refusal(path, delete_refusal(path));
}

PlaceFailure LocalPlace::remove_empty_folder(std::wstring const& path) const {
  // rmdir only: a file that arrived since the caller looked makes it fail, and nothing is lost.
  if (::rmdir(Utilities::to_path(path).c_str()) == 0) return {};
  int const error = errno;
  // Both errno values mean the folder still holds entries, which is reported as a conflict.
  if (error == ENOTEMPTY || error == EEXIST) return {fsu::file_conflict, path, {}};
  return {fsu::reason_for_failure(std::error_code(error, std::generic_category())), path, {}};
}

PlaceFailure LocalPlace::make_folders(std::wstring const& path,
                                      std::optional<fs::perms> rights) const {
  std::error_code ec;
  fs::path const folder = Utilities::to_path(path);
  // Given rights, the new folder is created with them; without them, the refusal helper's other
  // overload applies its own rights.
  fsu::FileInfoResult const reason = rights ? fsu::create_directory_refusal(folder, *rights, ec)
                                            : fsu::create_directory_refusal(folder, ec);
  if (reason == 0) return {};
  return {reason, path, fsu::failure_text(ec)};
}

std::optional<fs::perms> LocalPlace::folder_rights(std::wstring const& path) const {
  struct stat st {};
  // stat follows links, and only a folder yields rights, masked to the permission, setuid, setgid
  // and sticky bits (07777).
  if (::stat(Utilities::to_path(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::nullopt;
  return static_cast<fs::perms>(st.st_mode & 07777);
}

PlaceFailure LocalPlace::set_time(std::wstring const& path, fs::file_time_type const& time) const {
  return refusal(path, fsu::write_time_refusal(path, time));
}

PlaceFailure LocalPlace::set_rights(std::wstring const& path, fs::perms rights) const {
  return refusal(path, fsu::permissions_refusal(path, rights));
}

std::optional<std::wstring> LocalPlace::read_link(std::wstring const& path) const {
  std::error_code ec;
  fs::path const text = fs::read_symlink(Utilities::to_path(path), ec);
  if (ec) return std::nullopt;
  return Utilities::from_path(text);
}

PlaceFailure LocalPlace::make_link(std::wstring const& text, std::wstring const& path,
                                   bool to_folder) const {
  return refusal(path, Utilities::symlink_util::create_link_refusal(
                           Utilities::to_path(text), Utilities::to_path(path), to_folder));
}

bool LocalPlace::read_only(std::wstring const& path) const {
  // The path's own file system, or that of the nearest folder above that exists.
  return fsu::read_only_filesystem(Utilities::to_path(path));
}

std::pair<std::uint64_t, bool> LocalPlace::room(std::wstring const& path, bool) const {
  // Free space is asked of the folder that will hold the path; {0, false} means it could not be
  // determined.
  std::optional<std::uint64_t> const free = fsu::free_space(parent_of(path));
  return {free.value_or(0), free.has_value()};
}

}  // namespace KVO_Core
