// The SFTP side of the remote operations: the functions of SftpBackend.h behind the side's
// interface.
#include "core/remote/RemoteBackend.h"
#include "core/remote/SftpBackend.h"
#include "core/remote/TransferFile.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// Stateless RemoteBackend for SFTP: apart from the constant answers and the choice in copy_to,
// each override hands its arguments unchanged to the sftp_backend function of matching name and
// returns its result.
class SftpSide final : public RemoteBackend {
 public:
  bool list_dir(std::wstring const& path, std::vector<SshDirEntry>& entries) const override {
    return sftp_backend::ssh_list_dir(path, entries);
  }
  // A backslash is an ordinary character of a name on the server.
  bool holds_name(std::string_view name) const override {
    return Utilities::FilesystemUtil::one_entry_name(name);
  }
  // A constant true: this side handles links itself, reading them with link_info and real_path and
  // making them with create_link through the server.
  bool keeps_links() const override { return true; }
  std::optional<SshLinkInfo> link_info(std::wstring const& path) const override {
    return sftp_backend::ssh_link_info(path);
  }
  std::optional<std::wstring> real_path(std::wstring const& path) const override {
    return sftp_backend::ssh_real_path(path);
  }
  FileInfoResult create_link(std::wstring const& link_text,
                             std::wstring const& path) const override {
    return sftp_backend::ssh_create_link(link_text, path);
  }
  // The three refusal checks and rmdir_refusal give a FileInfoResult reason, as returned by
  // sftp_backend, rather than a bool.
  FileInfoResult remove_refusal(std::wstring const& path) const override {
    return sftp_backend::ssh_remove_refusal(path);
  }
  FileInfoResult remove_unwritten_refusal(std::wstring const& path) const override {
    return sftp_backend::ssh_remove_unwritten_refusal(path);
  }
  FileInfoResult settle_aside_refusal(std::wstring const& aside,
                                      std::wstring const& path) const override {
    return sftp_backend::ssh_settle_aside_refusal(aside, path);
  }
  FileInfoResult rmdir_refusal(std::wstring const& path) const override {
    return sftp_backend::ssh_rmdir_refusal(path);
  }
  bool mkdir(std::wstring const& path, FolderMode mode) const override {
    return sftp_backend::ssh_mkdir(path, mode);
  }
  std::optional<std::uint32_t> folder_rights(std::wstring const& path) const override {
    return sftp_backend::ssh_folder_rights(path);
  }
  bool rename(std::wstring const& from, std::wstring const& to) const override {
    return sftp_backend::ssh_rename(from, to);
  }
  // The arguments run remote first and local second here, but local first and remote second for
  // upload below.
  CopyResult download(std::wstring const& remote, std::wstring const& local) const override {
    return sftp_backend::copy_ssh_to_fs(remote, local);
  }
  CopyResult upload(std::wstring const& local, std::wstring const& remote) const override {
    return sftp_backend::copy_fs_to_ssh(local, remote);
  }
  bool streams() const override { return true; }
  // Only a target whose streams() is true gets the direct server-to-server copy; any other target
  // is reached through copy_through_transfer_file. The target object itself is not passed to
  // copy_ssh_to_ssh, so the destination there is named by `to` alone.
  CopyResult copy_to(std::wstring const& from, RemoteBackend const& target,
                     std::wstring const& to) const override {
    if (!target.streams()) return copy_through_transfer_file(from, to);
    return sftp_backend::copy_ssh_to_ssh(from, to);
  }
  bool exists(std::wstring const& path) const override { return sftp_backend::ssh_exists(path); }
  Presence directory_presence(std::wstring const& path) const override {
    return sftp_backend::ssh_directory_presence(path);
  }
  bool read_only_filesystem(std::wstring const& path) const override {
    return sftp_backend::ssh_read_only_filesystem(path);
  }
  // Constant answers that callers branch on: this side claims no size proof from an upload, no
  // kept time for any value of the ignored argument, no dropped times, and no times in listings.
  bool upload_proves_size() const override { return false; }
  bool upload_keeps_time(std::int64_t) const override { return false; }
  bool drops_times() const override { return false; }
  // Each thread has sessions of its own.
  bool copies_at_once() const override { return true; }
  bool listing_gives_times() const override { return false; }
  // This side adds nothing of its own: the pair and the effect of old_target_kept are those of
  // ssh_room_for.
  std::pair<std::uint64_t, bool> room_for(std::wstring const& path,
                                          bool old_target_kept) const override {
    return sftp_backend::ssh_room_for(path, old_target_kept);
  }
};

}  // namespace

// Each call makes a new, independent SftpSide; the caller owns it and sees only the const
// RemoteBackend interface.
std::unique_ptr<RemoteBackend const> sftp_side() { return std::make_unique<SftpSide>(); }

}  // namespace KVO_Core
