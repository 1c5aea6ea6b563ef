// What the remote operations ask of the side that serves a path's account: an SFTP server or
// the account's web store. RemoteOps.h chooses the side once per call and holds the contracts;
// every side keeps them, and none throws.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/Accounts.h"
#include "core/remote/Presence.h"
#include "core/remote/RemoteOps.h"
#include "core/run/CopyResult.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core {

class RemoteBackend {
 public:
  RemoteBackend() = default;
  RemoteBackend(RemoteBackend const&) = delete;
  RemoteBackend& operator=(RemoteBackend const&) = delete;
  virtual ~RemoteBackend() = default;

  virtual bool list_dir(std::wstring const& path, std::vector<SshDirEntry>& entries) const = 0;
  // As WebStore::holds_name (core/cloud/WebStore.h).
  virtual bool holds_name(std::string_view name) const = 0;
  virtual bool keeps_links() const = 0;
  virtual std::optional<SshLinkInfo> link_info(std::wstring const& path) const = 0;
  virtual std::optional<std::wstring> real_path(std::wstring const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult create_link(std::wstring const& link_text,
                                                                std::wstring const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult remove_refusal(
      std::wstring const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult remove_unwritten_refusal(
      std::wstring const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult settle_aside_refusal(
      std::wstring const& aside, std::wstring const& path) const = 0;
  virtual Utilities::FilesystemUtil::FileInfoResult rmdir_refusal(
      std::wstring const& path) const = 0;
  virtual bool mkdir(std::wstring const& path, FolderMode mode) const = 0;
  virtual std::optional<std::uint32_t> folder_rights(std::wstring const& path) const = 0;
  virtual bool rename(std::wstring const& from, std::wstring const& to) const = 0;
  virtual CopyResult download(std::wstring const& remote, std::wstring const& local) const = 0;
  virtual CopyResult upload(std::wstring const& local, std::wstring const& remote) const = 0;
  // Whether a copy from or to this side can run as one stream between two sessions; a copy with
  // a side that cannot passes through a local transfer file.
  virtual bool streams() const = 0;
  // Copies `from`, on this side, to `to` on the `target` side.
  virtual CopyResult copy_to(std::wstring const& from, RemoteBackend const& target,
                             std::wstring const& to) const = 0;
  virtual bool exists(std::wstring const& path) const = 0;
  virtual Presence directory_presence(std::wstring const& path) const = 0;
  virtual bool read_only_filesystem(std::wstring const& path) const = 0;
  // As WebStore::upload_answer_proves_size and WebStore::upload_keeps_time; an SFTP server's
  // side proves neither.
  virtual bool upload_proves_size() const = 0;
  virtual bool upload_keeps_time(std::int64_t seconds) const = 0;
  // As WebStore::drops_times; an SFTP server sets the time it is sent.
  virtual bool drops_times() const = 0;
  // Whether copies to this side may run on several threads at once (WebStore's).
  virtual bool copies_at_once() const = 0;
  virtual bool listing_gives_times() const = 0;
  virtual std::pair<std::uint64_t, bool> room_for(std::wstring const& path,
                                                  bool old_target_kept) const = 0;
};

// The side of an SFTP server (also taken for an unknown account, whose operations fail there
// with a logged line).
std::unique_ptr<RemoteBackend const> sftp_side();
// The side of the account's web store; the account must be one that a web store serves.
std::unique_ptr<RemoteBackend const> web_store_side(SshAccount account);

}  // namespace KVO_Core
