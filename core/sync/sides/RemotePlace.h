// A remote side: the paths of one account, served by the remote dispatch. The dispatch's
// thread-local failure reason is taken here and goes no further than the values returned.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/config/Accounts.h"
#include "core/remote/AccountBackend.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/RemotePath.h"
#include "core/sync/sides/ListedNames.h"
#include "core/sync/sides/Place.h"
#include "core/sync/sides/RemoteGenerationStorage.h"

namespace KVO_Core {

class RemotePlace : public Place {
 public:
  // `root`: a path of the side ("account:/path"); its account is looked up once, when first
  // needed. A rename onto a taken name is Taken when the dispatch refuses it with file_conflict.
  explicit RemotePlace(std::wstring const& root);

  bool remote() const override { return true; }
  bool copies_at_once() const override;
  bool brings_mode() const override;
  bool holds(std::wstring const& path) const override;
  bool can_name(std::wstring const& name) const override;
  PlaceListing list(std::wstring const& folder) const override;
  Standing observe(std::wstring const& path, ObservedFile& seen, std::wstring& error_text,
                   Utilities::FilesystemUtil::ChangeStamp* stamp = nullptr) const override;
  using Place::observe;
  std::optional<EntryInfo> entry(std::wstring const& path) const override;
  bool exists(std::wstring const& path) const override;
  Presence folder(std::wstring const& path) const override;
  std::optional<std::wstring> real_path(std::wstring const& path) const override;
  CopyResult write(Place const& from_side, std::wstring const& from, std::wstring const& path,
                   std::wstring const& keep_old_as, UploadCondition const& condition,
                   CopyFailure& failure) const override;
  using Place::write;
  std::optional<std::uint64_t> listed_size(std::wstring const& path) const override;
  std::optional<std::uint64_t> written_size(std::wstring const& path) const override;
  bool drops_times(std::wstring const& path) const override;
  CopyResult read_into(std::wstring const& path, std::wstring const& local_file,
                       CopyFailure& failure) const override;
  PlaceFailure publish(std::wstring const& staged, std::wstring const& path,
                       bool replace) const override;
  Renamed rename(std::wstring const& from, std::wstring const& to,
                 PlaceFailure& failure) const override;
  PlaceFailure remove_file(std::wstring const& path) const override;
  PlaceFailure discard(std::wstring const& path) const override;
  PlaceFailure remove_empty_folder(std::wstring const& path) const override;
  PlaceFailure make_folders(std::wstring const& path,
                            std::optional<std::filesystem::perms> rights) const override;
  using Place::make_folders;
  std::optional<std::filesystem::perms> folder_rights(std::wstring const& path) const override;
  PlaceFailure set_time(std::wstring const& path,
                        std::filesystem::file_time_type const& time) const override;
  PlaceFailure set_rights(std::wstring const& path, std::filesystem::perms rights) const override;
  std::optional<std::wstring> read_link(std::wstring const& path) const override;
  PlaceFailure make_link(std::wstring const& text, std::wstring const& path,
                         bool to_folder) const override;
  bool read_only(std::wstring const& path) const override;
  std::pair<std::uint64_t, bool> room(std::wstring const& path,
                                      bool old_destination_kept) const override;
  bool keeps_links(std::wstring const& path) const override;
  bool listing_answers_looks(std::wstring const& folder) const override;
  Utilities::FilesystemUtil::FileInfoResult full_reason() const override {
    return Utilities::FilesystemUtil::remote_storage_full;
  }
  generations::Storage const& generation_storage() const override { return generations_; }

  // Clearing what a killed pass left: each gives the side's refusal, 0 when done.
  Utilities::FilesystemUtil::FileInfoResult remove_leftover(std::wstring const& path) const;
  // Only an empty file of ours: file_conflict for anything else.
  Utilities::FilesystemUtil::FileInfoResult remove_unwritten(std::wstring const& path) const;
  // The old file an upload moved aside to `aside` while the new one took `path`.
  Utilities::FilesystemUtil::FileInfoResult settle_aside(std::wstring const& aside,
                                                         std::wstring const& path) const;
  // Aborts the unfinished multipart upload `upload_id` of the path, or every one of it: whether
  // none is left; none where the side leaves no unfinished uploads.
  std::optional<bool> abort_upload(std::wstring const& path, std::string const& upload_id) const;
  std::optional<bool> abort_uploads_of(std::wstring const& path) const;

  // Whether the path's account answers and, with `must_exist`, the path stands there; false for
  // an unknown account. A failure is the caller's to tell: it logs and reports nothing and throws
  // as SshFileInspector does (SshUnreachable, RemoteFailure, std::runtime_error).
  static bool reachable(RemotePath const& path, bool must_exist);

 private:
  friend class RemoteGenerationStorage;

  // A path parsed once: one of the place's account takes the account looked up for the place,
  // another account's path is looked up.
  RemotePath at(std::wstring const& path) const;
  // The backend that serves the path's account: the place's own is chosen once.
  AccountBackend backend_for(RemotePath const& path) const;
  std::optional<SshAccount> const& account() const;
  // Makes the folder with the mode, its missing parents with the mode's bits as the server's
  // umask leaves them.
  PlaceFailure make_folders_as(std::wstring const& path, FolderMode mode) const;

  std::wstring account_name_;
  mutable std::once_flag looked_up_;
  mutable std::optional<SshAccount> account_;
  // The backend that serves the account, and so what it can: looked up once, when first needed.
  mutable std::once_flag backend_looked_up_;
  mutable std::optional<AccountBackend> backend_;
  // A side lives for one pass: what that pass listed and made answers for the server.
  mutable ListedNames known_;
  RemoteGenerationStorage generations_{*this};
};

}  // namespace KVO_Core
