// What the remote operations ask of the backend that serves a path's account: an SFTP server or
// the account's web store. RemoteOps.h chooses the backend once per call and holds the contracts:
// each operation here keeps the one of the function there that calls it. Every backend keeps
// them, and none throws. Paths come parsed; a second path of an operation (a rename's target, the
// name an old file is kept as) is one of the same account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/config/Accounts.h"
#include "core/remote/Presence.h"
#include "core/remote/RemoteEntries.h"
#include "core/remote/RemotePath.h"
#include "core/remote/StoreFeatures.h"
#include "core/run/CopyResult.h"
#include "core/run/UploadCondition.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core {

// What a file removal may take: any file, or only an empty regular file (all an exclusive open
// makes, though its answer was lost), leaving anything else there with file_conflict.
enum class Removal { AnyFile, UnwrittenOnly };

class RemoteBackend {
 public:
  RemoteBackend& operator=(RemoteBackend const&) = delete;
  virtual ~RemoteBackend() = default;

  // What the store can do, set when the backend was made.
  StoreFeatures const& features() const { return features_; }

  virtual bool list_folder(RemotePath const& path, std::vector<SshDirEntry>& entries) const = 0;
  virtual std::optional<SshLinkInfo> link_info(RemotePath const& path) const = 0;
  virtual std::optional<std::wstring> real_path(RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult create_link(std::wstring const& link_text,
                                                                RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult remove_file(RemotePath const& path,
                                                                Removal what) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult settle_aside(RemotePath const& aside,
                                                                 RemotePath const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult remove_folder(RemotePath const& path) const = 0;
  virtual bool make_folder(RemotePath const& path, FolderMode mode) const = 0;
  virtual std::optional<std::uint32_t> folder_rights(RemotePath const& path) const = 0;
  virtual bool rename(RemotePath const& from, RemotePath const& to) const = 0;
  virtual CopyResult download(RemotePath const& remote, std::wstring const& local) const = 0;
  // Without `keep_old_as` no old file is kept. The upload takes the name only while what stands
  // there keeps `condition`, looked at as late as the store allows; else it fails with
  // target_file_changed, replacing nothing.
  virtual CopyResult upload(std::wstring const& local, RemotePath const& remote,
                            std::optional<RemotePath> const& keep_old_as,
                            UploadCondition const& condition) const = 0;
  // Copies `from`, on this backend, to `to` on the `target` backend, on the same condition.
  virtual CopyResult copy_to(RemotePath const& from, RemoteBackend const& target,
                             RemotePath const& to, std::optional<RemotePath> const& keep_old_as,
                             UploadCondition const& condition) const = 0;
  virtual bool exists(RemotePath const& path) const = 0;
  virtual Presence folder_presence(RemotePath const& path) const = 0;
  virtual bool read_only(RemotePath const& path) const = 0;
  // Aborts the unfinished multipart upload `upload_id` of the path, or with none every one of
  // it: whether none is left; none for a backend whose uploads leave nothing unfinished.
  virtual std::optional<bool> abort_uploads(RemotePath const& path,
                                            std::optional<std::string> const& upload_id) const = 0;
  virtual std::pair<std::uint64_t, bool> room_for(RemotePath const& path,
                                                  bool old_target_kept) const = 0;

 protected:
  explicit RemoteBackend(StoreFeatures const& features) : features_(features) {}
  // Copied only as the backend it is, never through this base.
  RemoteBackend(RemoteBackend const&) = default;

 private:
  StoreFeatures features_;
};

// The backend of the SFTP servers (also taken for an unknown account, whose operations fail there
// with a logged line): one object for all of them.
RemoteBackend const& sftp_servers();

}  // namespace KVO_Core
