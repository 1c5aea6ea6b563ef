// The SFTP backend of the remote operations (RemoteOps.h dispatches to it for accounts that are
// not web stores), and what its operations share. Same contracts as the dispatching functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/remote/RemoteBackend.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/SshSession.h"
#include "core/run/CopyResult.h"

namespace KVO_Core::sftp_backend {

// Connects the empty connection for the path's account and gives the path on the server; none
// after logging why (the thread's failure reason, and *reason_out, then hold the connect's
// reason).
std::optional<std::string> connect_to(RemotePath const& path, SftpConnection& connection,
                                      Utilities::FilesystemUtil::FileInfoResult* reason_out);
// The reason of the connection's last SFTP failure; 0 when it has none.
Utilities::FilesystemUtil::FileInfoResult session_reason(SftpConnection const& connection);
// After a failed SFTP call: leaves the session's reason for the thread and lets go of a session
// that answered with no SFTP status at all (dropped or hung), so that the next call reconnects.
void note_failure(SftpConnection& connection);

// The parent folder of a server path: "/" for a top-level one, the path itself without a slash.
std::string parent_of(std::string const& path);

// The Error line of a rename on the server that failed.
void log_rename_failure(std::string const& from, std::string const& to);
// Renames on the server only while nothing stands at `to` (else file_conflict); false with the
// thread's failure reason left.
bool rename_to_free_name(SftpConnection& connection, std::string const& from,
                         std::string const& to);

// A stop request or this many entries cut a listing short.
inline constexpr std::size_t max_listing_entries = 1'000'000;

bool remote_read_only(SftpConnection const& connection, std::string path);
// After a failed request on a connection that broke, cuts the connection off; gives rc.
int settled(SftpConnection const& connection, int rc);
// Sets attributes of the entry itself, never of what a link there points to; 0 when done.
int set_attributes(SftpConnection const& connection, std::string const& path,
                   sftp_attributes_struct& attributes);

// The backend of every SFTP server: the operations keep no state of their own (each thread has
// its sessions), so one object serves every account (sftp_servers()).
class SftpBackend final : public RemoteBackend {
 public:
  // An upload's answer proves neither size nor time, the server sets the time it is sent, and
  // each thread has sessions of its own.
  SftpBackend()
      : RemoteBackend(StoreFeatures{.keeps_links = true,
                                    .streams = true,
                                    .upload_proves_size = false,
                                    .upload_keeps_times_from = std::nullopt,
                                    .drops_times = false,
                                    .copies_at_once = true,
                                    .listing_gives_times = false,
                                    .backslash_in_names = true,
                                    .downloads_bring_mode = true}) {}

  bool list_folder(RemotePath const& path, std::vector<SshDirEntry>& entries) const override;
  std::optional<SshLinkInfo> link_info(RemotePath const& path) const override;
  std::optional<std::wstring> real_path(RemotePath const& path) const override;
  Utilities::FilesystemUtil::FileInfoResult create_link(std::wstring const& link_text,
                                                        RemotePath const& path) const override;
  Utilities::FilesystemUtil::FileInfoResult remove_file(RemotePath const& path,
                                                        Removal what) const override;
  Utilities::FilesystemUtil::FileInfoResult settle_aside(RemotePath const& aside,
                                                         RemotePath const& path) const override;
  Utilities::FilesystemUtil::FileInfoResult remove_folder(RemotePath const& path) const override;
  bool make_folder(RemotePath const& path, FolderMode mode) const override;
  std::optional<std::uint32_t> folder_rights(RemotePath const& path) const override;
  // Never replaces an existing destination: that fails with file_conflict as the thread's
  // reason, so the caller can take the next free name.
  bool rename(RemotePath const& from, RemotePath const& to) const override;
  CopyResult download(RemotePath const& remote, std::wstring const& local) const override;
  CopyResult upload(std::wstring const& local, RemotePath const& remote,
                    std::optional<RemotePath> const& keep_old_as,
                    UploadCondition const& condition) const override;
  // One stream between two sessions, when the target backend can take one.
  CopyResult copy_to(RemotePath const& from, RemoteBackend const& target, RemotePath const& to,
                     std::optional<RemotePath> const& keep_old_as,
                     UploadCondition const& condition) const override;
  bool exists(RemotePath const& path) const override;
  Presence folder_presence(RemotePath const& path) const override;
  bool read_only(RemotePath const& path) const override;
  std::optional<bool> abort_uploads(RemotePath const&,
                                    std::optional<std::string> const&) const override {
    return std::nullopt;
  }
  std::pair<std::uint64_t, bool> room_for(RemotePath const& path,
                                          bool old_target_kept) const override;

 private:
  CopyResult stream_copy(RemotePath const& from, RemotePath const& to,
                         std::optional<RemotePath> const& keep_old_as,
                         UploadCondition const& condition) const;
};

}  // namespace KVO_Core::sftp_backend
