/*
 * Clears what a killed pass left on a remote side: leftover and unwritten files, old files moved
 * aside, and unfinished multipart uploads. Each method parses its path with at(), asks the backend
 * for that path's account, and returns the backend's answer unchanged. It then takes the
 * dispatch's thread-local failure reason, so that reason cannot reach a later call.
 */
#include "core/sync/sides/RemotePlace.h"

#include "core/remote/RemoteOps.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

fsu::FileInfoResult RemotePlace::remove_leftover(std::wstring const& path) const {
  RemotePath const file = at(path);
  fsu::FileInfoResult const reason = backend_for(file)->remove_file(file, Removal::AnyFile);
  ssh_take_failure_reason();
  return reason;
}

fsu::FileInfoResult RemotePlace::remove_unwritten(std::wstring const& path) const {
  RemotePath const file = at(path);
  // UnwrittenOnly asks the backend to remove only an empty file of ours.
  fsu::FileInfoResult const reason = backend_for(file)->remove_file(file, Removal::UnwrittenOnly);
  ssh_take_failure_reason();
  return reason;
}

fsu::FileInfoResult RemotePlace::settle_aside(std::wstring const& aside,
                                              std::wstring const& path) const {
  RemotePath const old = at(aside);
  // The backend is chosen by the aside file's account; the destination path is parsed on its own.
  fsu::FileInfoResult const reason = backend_for(old)->settle_aside(old, at(path));
  ssh_take_failure_reason();
  return reason;
}

std::optional<bool> RemotePlace::abort_upload(std::wstring const& path,
                                              std::string const& upload_id) const {
  RemotePath const file = at(path);
  std::optional<bool> const aborted = backend_for(file)->abort_uploads(file, upload_id);
  ssh_take_failure_reason();
  return aborted;
}

std::optional<bool> RemotePlace::abort_uploads_of(std::wstring const& path) const {
  RemotePath const file = at(path);
  // Passing std::nullopt instead of an id asks for every unfinished upload of the path.
  std::optional<bool> const aborted = backend_for(file)->abort_uploads(file, std::nullopt);
  ssh_take_failure_reason();
  return aborted;
}

}  // namespace KVO_Core
