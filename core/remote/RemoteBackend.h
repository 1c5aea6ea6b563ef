// What the remote operations ask of the backend that serves a path's account: an SFTP server or
// the account's web store. RemoteOps.h chooses the backend once per call and holds the contracts;
// an operation of a backend bears the name of the one it serves there. Every backend keeps them,
// and none throws. Paths come parsed; a second path of an operation (a rename's target, the name
// an old file is kept as) is one of the same account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/Accounts.h"
#include "core/remote/Presence.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/RemotePath.h"
#include "core/run/CopyResult.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core {

class RemoteBackend {
 public:
  RemoteBackend() = default;
  RemoteBackend& operator=(RemoteBackend const&) = delete;
  virtual ~RemoteBackend() = default;

  virtual bool ssh_list_dir(RemotePath const& path, std::vector<SshDirEntry>& entries) const = 0;
  // As WebStore::holds_name (core/cloud/WebStore.h).
  virtual bool holds_name(std::string_view name) const = 0;
  virtual bool keeps_links() const = 0;
  virtual std::optional<SshLinkInfo> ssh_link_info(RemotePath const& path) const = 0;
  virtual std::optional<std::wstring> ssh_real_path(RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult ssh_create_link(
      std::wstring const& link_text, RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult ssh_remove_refusal(
      RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult ssh_remove_unwritten_refusal(
      RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult ssh_settle_aside_refusal(
      RemotePath const& aside, RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult ssh_rmdir_refusal(
      RemotePath const& path) const = 0;
  virtual bool ssh_mkdir(RemotePath const& path, FolderMode mode) const = 0;
  virtual std::optional<std::uint32_t> ssh_folder_rights(RemotePath const& path) const = 0;
  virtual bool ssh_rename(RemotePath const& from, RemotePath const& to) const = 0;
  virtual CopyResult copy_ssh_to_fs(RemotePath const& remote, std::wstring const& local) const = 0;
  virtual CopyResult copy_fs_to_ssh(std::wstring const& local, RemotePath const& remote,
                                    std::wstring const& keep_old_as) const = 0;
  // Whether a copy from or to this backend can run as one stream between two sessions; a copy
  // with a backend that cannot passes through a local transfer file.
  virtual bool streams() const = 0;
  // Copies `from`, on this backend, to `to` on the `target` backend.
  virtual CopyResult copy_to(RemotePath const& from, RemoteBackend const& target,
                             RemotePath const& to, std::wstring const& keep_old_as) const = 0;
  virtual bool ssh_exists(RemotePath const& path) const = 0;
  virtual Presence ssh_directory_presence(RemotePath const& path) const = 0;
  virtual bool ssh_read_only_filesystem(RemotePath const& path) const = 0;
  // As WebStore::upload_answer_proves_size and WebStore::upload_keeps_time; an SFTP server
  // proves neither.
  virtual bool upload_proves_size() const = 0;
  virtual bool upload_keeps_time(std::int64_t seconds) const = 0;
  // As WebStore::drops_times; an SFTP server sets the time it is sent.
  virtual bool drops_times() const = 0;
  // Whether copies to this backend may run on several threads at once (WebStore's).
  virtual bool copies_at_once() const = 0;
  virtual bool listing_gives_times() const = 0;
  // Aborts the unfinished multipart upload `upload_id` of the path, or every one of it: whether
  // none is left; none for a backend whose uploads leave nothing unfinished.
  virtual std::optional<bool> abort_upload(RemotePath const& path,
                                           std::string const& upload_id) const = 0;
  virtual std::optional<bool> abort_uploads_of(RemotePath const& path) const = 0;
  virtual std::pair<std::uint64_t, bool> ssh_room_for(RemotePath const& path,
                                                      bool old_target_kept) const = 0;

 protected:
  // Copied only as the backend it is, never through this base.
  RemoteBackend(RemoteBackend const&) = default;
};

// The backend of the SFTP servers (also taken for an unknown account, whose operations fail there
// with a logged line): one object for all of them.
RemoteBackend const& sftp_servers();

}  // namespace KVO_Core
