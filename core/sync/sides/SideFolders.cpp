#include "core/sync/sides/SideFolders.h"

#include "core/config/VolumeName.h"
#include "core/run/Refusals.h"
#include "core/sync/sides/SideFailures.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/MountedDrives.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;

bool drive_not_exist(std::wstring const& path, Place const& side) {
  Utilities::log_at(LogLevel::Debug, std::wstring(L"drive_not_exist: ") + path);
  if (!side.has_volumes()) return false;
  if (Utilities::MountedDrives::instance().drive_mounted(Utilities::to_path(path), path))
    return false;
  Utilities::log_at(LogLevel::Debug, L"drive_not_exist: TRUE");
  return true;
}

bool local_dir_created(std::wstring const& path, char const* message_id,
                       std::optional<std::filesystem::perms> rights) {
  std::error_code ec;
  std::filesystem::path const folder = Utilities::to_path(path);
  FileInfoResult const reason =
      rights ? Utilities::FilesystemUtil::create_directory_refusal(folder, *rights, ec)
             : Utilities::FilesystemUtil::create_directory_refusal(folder, ec);
  if (reason == 0) return true;
  std::wstring const text =
      translate(message_id) + path + L": " + Utilities::FilesystemUtil::failure_text(ec);
  log_and_report_error(text, Utilities::FilesystemUtil::reason_for_failure(ec));
  return false;
}

std::optional<std::filesystem::perms> rights_like(Place const& side, std::wstring const& folder) {
  if (folder.empty()) return std::nullopt;
  return side.folder_rights(side.has_volumes() ? without_volume_spec(folder) : folder);
}

std::optional<std::filesystem::perms> rights_for_made(Place const& side, std::wstring const& folder,
                                                      Place const& other,
                                                      std::wstring const& like) {
  // Asked for a local folder only when it is really missing (most are there before a copy).
  // Between two servers a request per folder and pass would be too dear: the server's default
  // stands.
  if (side.remote() ? other.remote()
                    : side.folder(without_volume_spec(folder)) == Presence::Present)
    return std::nullopt;
  return rights_like(other, like);
}

bool deleted(std::wstring const& path, Place const& side, char const* message_id) {
  PlaceFailure const failure = side.discard(path);
  if (!failure) return true;
  if (failure.reason == FileInfoResult::file_not_exist) {
    // Where the drive went out, the path names the bare folder below: nothing was deleted, and
    // the side's absence is reported by the look itself.
    std::wstring ignored;
    if (side.observe_absent(path, ignored) == Standing::Unavailable) return false;
    Utilities::log_at(LogLevel::Debug, std::wstring(L"deleted: already gone: ") + path);
    return true;
  }
  report_side_failure(message_id, failure);
  return false;
}

}  // namespace KVO_Core
