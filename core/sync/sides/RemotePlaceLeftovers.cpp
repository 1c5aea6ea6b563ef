#include "core/sync/sides/RemotePlace.h"

#include "core/remote/RemoteOps.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

fsu::FileInfoResult RemotePlace::remove_leftover(std::wstring const& path) const {
  fsu::FileInfoResult const reason = backend_for(path)->ssh_remove_refusal(path);
  ssh_take_failure_reason();
  return reason;
}

fsu::FileInfoResult RemotePlace::remove_unwritten(std::wstring const& path) const {
  fsu::FileInfoResult const reason = backend_for(path)->ssh_remove_unwritten_refusal(path);
  ssh_take_failure_reason();
  return reason;
}

fsu::FileInfoResult RemotePlace::settle_aside(std::wstring const& aside,
                                              std::wstring const& path) const {
  fsu::FileInfoResult const reason = backend_for(aside)->ssh_settle_aside_refusal(aside, path);
  ssh_take_failure_reason();
  return reason;
}

std::optional<bool> RemotePlace::abort_upload(std::wstring const& path,
                                              std::string const& upload_id) const {
  std::optional<bool> const aborted = backend_for(path)->abort_upload(path, upload_id);
  ssh_take_failure_reason();
  return aborted;
}

std::optional<bool> RemotePlace::abort_uploads_of(std::wstring const& path) const {
  std::optional<bool> const aborted = backend_for(path)->abort_uploads_of(path);
  ssh_take_failure_reason();
  return aborted;
}

}  // namespace KVO_Core
