// What sets the SFTP backend apart from a web store's, and its one object.
#include "core/remote/SftpBackend.h"
#include "core/remote/TransferFile.h"

namespace KVO_Core {

namespace sftp_backend {

CopyResult SftpBackend::copy_to(RemotePath const& from, RemoteBackend const& target,
                                RemotePath const& to, std::optional<RemotePath> const& keep_old_as,
                                UploadCondition const& condition) const {
  if (!target.features().streams)
    return copy_through_transfer_file(*this, from, target, to, keep_old_as, condition);
  return stream_copy(from, to, keep_old_as, condition);
}

}  // namespace sftp_backend

RemoteBackend const& sftp_servers() {
  static sftp_backend::SftpBackend const backend;
  return backend;
}

}  // namespace KVO_Core
