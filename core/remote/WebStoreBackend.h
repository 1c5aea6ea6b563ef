// The backend of one web-store account: a value over the account and its store, chosen once when
// it is made. Each operation runs one operation of the store inside a guard that logs its
// exception ("WebDAV: <path>: <text>") and turns it into the thread's failure reason, with the
// exception's own text of the reason where it has one, so that, like the SFTP backend, none of
// them throws. A failed listing gives one report refusal with the reason, which is also left as
// the thread's failure reason (file_info_read_error when the store named none); listed names that
// are not UTF-8 are left out with a report hint. A folder is removed only when it is empty (a
// store's own removal takes what lies inside too): file_conflict for one that is not.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cloud/CloudStore.h"
#include "core/cloud/WebStore.h"
#include "core/config/Accounts.h"
#include "core/remote/RemoteBackend.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core::web_store {

class WebStoreBackend final : public RemoteBackend {
 public:
  explicit WebStoreBackend(SshAccount account)
      : account_(std::move(account)), store_(cloud_store::store_for(account_)) {}
  bool ssh_list_dir(RemotePath const& path, std::vector<SshDirEntry>& entries) const override;
  bool holds_name(std::string_view name) const override { return store_.holds_name(name); }
  bool keeps_links() const override { return false; }
  std::optional<SshLinkInfo> ssh_link_info(RemotePath const&) const override {
    return std::nullopt;
  }
  std::optional<std::wstring> ssh_real_path(RemotePath const&) const override {
    return std::nullopt;
  }
  Utilities::FilesystemUtil::FileInfoResult ssh_create_link(std::wstring const&,
                                                            RemotePath const&) const override {
    return Utilities::FilesystemUtil::FileInfoResult::links_not_supported;
  }
  Utilities::FilesystemUtil::FileInfoResult ssh_remove_refusal(
      RemotePath const& path) const override;
  // Web stores write whole objects: they never make such a file.
  Utilities::FilesystemUtil::FileInfoResult ssh_remove_unwritten_refusal(
      RemotePath const&) const override {
    return Utilities::FilesystemUtil::FileInfoResult::file_conflict;
  }
  // Web stores never move a file aside under such a name.
  Utilities::FilesystemUtil::FileInfoResult ssh_settle_aside_refusal(
      RemotePath const&, RemotePath const&) const override {
    return Utilities::FilesystemUtil::FileInfoResult::file_conflict;
  }
  Utilities::FilesystemUtil::FileInfoResult ssh_rmdir_refusal(
      RemotePath const& path) const override;
  // A store keeps no rights.
  std::optional<std::uint32_t> ssh_folder_rights(RemotePath const&) const override {
    return std::nullopt;
  }
  bool ssh_mkdir(RemotePath const& path, FolderMode) const override;
  bool ssh_rename(RemotePath const& from, RemotePath const& to) const override;
  CopyResult copy_ssh_to_fs(RemotePath const& remote, std::wstring const& local) const override;
  CopyResult copy_fs_to_ssh(std::wstring const& local, RemotePath const& remote,
                            std::wstring const& keep_old_as) const override;
  bool streams() const override { return false; }
  // A private folder: the file takes the remote file's rights once downloaded.
  CopyResult copy_to(RemotePath const& from, RemoteBackend const&, RemotePath const& to,
                     std::wstring const& keep_old_as) const override;
  bool ssh_exists(RemotePath const& path) const override;
  Presence ssh_directory_presence(RemotePath const& path) const override;
  bool ssh_read_only_filesystem(RemotePath const&) const override { return false; }
  bool upload_proves_size() const override { return store_.upload_answer_proves_size(); }
  bool copies_at_once() const override { return store_.copies_at_once(); }
  bool upload_keeps_time(std::int64_t seconds) const override {
    return store_.upload_keeps_time(seconds);
  }
  bool drops_times() const override { return store_.drops_times(account_); }
  bool listing_gives_times() const override { return store_.lists_known_times(); }
  // A store that leaves no unfinished uploads (all but S3) aborts none: false.
  std::optional<bool> abort_upload(RemotePath const& remote,
                                   std::string const& upload_id) const override;
  std::optional<bool> abort_uploads_of(RemotePath const& remote) const override;
  std::pair<std::uint64_t, bool> ssh_room_for(RemotePath const&, bool) const override {
    return {0, false};
  }

 private:
  Utilities::FilesystemUtil::FileInfoResult guarded(std::wstring const& path,
                                                    std::function<void()> const& call) const;
  std::optional<webdav::Entry> stat_of(RemotePath const& path, bool& ok) const;

  SshAccount const account_;
  WebStore const& store_;
};

}  // namespace KVO_Core::web_store
