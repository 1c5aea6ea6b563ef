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
      : WebStoreBackend(cloud_store::store_for(account), std::move(account)) {}

  bool list_folder(RemotePath const& path, std::vector<SshDirEntry>& entries) const override;
  std::optional<SshLinkInfo> link_info(RemotePath const&) const override { return std::nullopt; }
  std::optional<std::wstring> real_path(RemotePath const&) const override { return std::nullopt; }
  Utilities::FilesystemUtil::FileInfoResult create_link(std::wstring const&,
                                                        RemotePath const&) const override {
    return Utilities::FilesystemUtil::FileInfoResult::links_not_supported;
  }
  // Web stores write whole objects: they never make an unwritten file, and refuse to remove one.
  Utilities::FilesystemUtil::FileInfoResult remove_file(RemotePath const& path,
                                                        Removal what) const override;
  // Web stores never move a file aside under such a name.
  Utilities::FilesystemUtil::FileInfoResult settle_aside(RemotePath const&,
                                                         RemotePath const&) const override {
    return Utilities::FilesystemUtil::FileInfoResult::file_conflict;
  }
  Utilities::FilesystemUtil::FileInfoResult remove_folder(RemotePath const& path) const override;
  bool make_folder(RemotePath const& path, FolderMode) const override;
  // A store keeps no rights.
  std::optional<std::uint32_t> folder_rights(RemotePath const&) const override {
    return std::nullopt;
  }
  bool rename(RemotePath const& from, RemotePath const& to) const override;
  CopyResult download(RemotePath const& remote, std::wstring const& local) const override;
  CopyResult upload(std::wstring const& local, RemotePath const& remote,
                    std::optional<RemotePath> const& keep_old_as,
                    UploadCondition const& condition) const override;
  // A private folder: the file takes the remote file's rights once downloaded.
  CopyResult copy_to(RemotePath const& from, RemoteBackend const& target, RemotePath const& to,
                     std::optional<RemotePath> const& keep_old_as,
                     UploadCondition const& condition) const override;
  bool exists(RemotePath const& path) const override;
  Presence folder_presence(RemotePath const& path) const override;
  bool read_only(RemotePath const&) const override { return false; }
  // A store that leaves no unfinished uploads (all but S3) aborts none: false.
  std::optional<bool> abort_uploads(RemotePath const& remote,
                                    std::optional<std::string> const& upload_id) const override;
  std::pair<std::uint64_t, bool> room_for(RemotePath const&, bool) const override {
    return {0, false};
  }

 private:
  // `account` is taken only once the store has told what it can for it.
  WebStoreBackend(WebStore const& store, SshAccount&& account);

  Utilities::FilesystemUtil::FileInfoResult guarded(std::wstring const& path,
                                                    std::function<void()> const& call) const;
  std::optional<webdav::Entry> stat_of(RemotePath const& path, bool& ok) const;

  SshAccount const account_;
  WebStore const& store_;
};

}  // namespace KVO_Core::web_store
