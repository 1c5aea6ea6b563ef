#include "core/remote/RemoteWebStore.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/cloud/CloudStore.h"
#include "core/config/RemotePaths.h"
#include "core/remote/RemoteBackend.h"
#include "core/remote/TransferFile.h"
#include "core/remote/WebUploadKeeping.h"
#include "core/run/LeftOut.h"
#include "core/run/SyncReport.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::web_store {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::util::string_to_wstring;

// "<kind> account <name>: <path>: <text> (<its reason text>)", and for a refused login or
// permission what to check.
void log_failure(Utilities::LogLevel level, WebStore const& store, SshAccount const& account,
                 std::wstring const& path, char const* what, FileInfoResult reason,
                 std::wstring const& reason_text = {}) {
  std::wstring const name = string_to_wstring(account.name());
  std::wstring line = Utilities::translation::translate("web_store_failure",
                                                        {std::wstring(store.kind_name()), name}) +
                      path + L": " + string_to_wstring(what);
  if (!reason_text.empty()) line += L" (" + reason_text + L")";
  if (reason == FileInfoResult::authentication_failed ||
      reason == FileInfoResult::access_token_expired) {
    line += Utilities::translation::translate("web_store_login_refused", {name});
  } else if (reason == FileInfoResult::permission_denied) {
    line += Utilities::translation::translate("web_store_permission_refused", {name});
  }
  Utilities::log_at(level, line);
}

// Runs one web-store call for the path: 0, or the reason of its exception after a log line,
// with the exception's own text of that reason where it has one. An unclassified failure
// becomes file_info_write_error, which leaves an older failure reason in place.
FileInfoResult attempt(WebStore const& store, SshAccount const& account, std::wstring const& path,
                       std::wstring& reason_text, std::function<void()> const& call) {
  try {
    call();
    return FileInfoResult::no_failure;
  } catch (SshUnreachable const& e) {
    log_failure(Utilities::LogLevel::Warning, store, account, path, e.what(), e.reason,
                e.reason_text);
    reason_text = e.reason_text;
    return e.reason;
  } catch (RemoteFailure const& e) {
    log_failure(Utilities::LogLevel::Error, store, account, path, e.what(), e.reason,
                e.reason_text);
    reason_text = e.reason_text;
    return e.reason == FileInfoResult::unknown_error ? FileInfoResult::file_info_write_error
                                                     : e.reason;
  } catch (std::exception const& e) {
    log_failure(Utilities::LogLevel::Error, store, account, path, e.what(),
                FileInfoResult::no_failure);
    return FileInfoResult::file_info_write_error;
  }
}

// The guard; a refused login of an OAuth account reads as an expired one. The final reason (0
// on success) is also left as the thread's failure reason, except file_info_write_error.
FileInfoResult guarded(WebStore const& store, SshAccount const& account, std::wstring const& path,
                       std::function<void()> const& call) {
  std::wstring reason_text;
  FileInfoResult reason = attempt(store, account, path, reason_text, call);
  // An OAuth login has sent a new access token once already when the store refuses one.
  if (reason == FileInfoResult::authentication_failed && store.oauth_provider()) {
    reason = FileInfoResult::access_token_expired;
  }
  if (reason != FileInfoResult::no_failure && reason != FileInfoResult::file_info_write_error) {
    ssh_set_failure_reason(reason, reason_text);
  }
  return reason;
}

// Removes a local file that a failed or stopped download made; a file that was there before
// the call is not this call's to remove.
void drop_unfinished(std::filesystem::path const& local, bool existed) {
  if (existed) return;
  std::error_code ignored;
  std::filesystem::remove(local, ignored);
}

// One account of a web store: the store is chosen once, when the backend is made.
class WebStoreBackend final : public RemoteBackend {
 public:
  explicit WebStoreBackend(SshAccount account)
      : account_(std::move(account)), store_(cloud_store::store_for(account_)) {}

  bool ssh_list_dir(std::wstring const& path, std::vector<SshDirEntry>& entries) const override {
    std::vector<webdav::Entry> listed;
    std::string const remote = get_remote_path(path);
    FileInfoResult const reason = guarded(path, [&] { listed = store_.list(account_, remote); });
    if (reason != FileInfoResult::no_failure) {
      FailureLeft const taken = ssh_take_failure();
      std::wstring text = Utilities::translation::translate("remote_dir_open_error") + path;
      if (!taken.reason_text.empty()) {
        text += L" (" + taken.reason_text + L")";
      } else if (taken.reason != FileInfoResult::no_failure) {
        text += L" (" + Utilities::FilesystemUtil::make_error_message(taken.reason) + L")";
      }
      FileInfoResult const left = taken.reason != FileInfoResult::no_failure
                                      ? taken.reason
                                      : FileInfoResult::file_info_read_error;
      report_sync_refusal(text, left);
      // A caller that cannot tell a failed listing from an empty one must not guess.
      ssh_set_failure_reason(left, taken.reason_text);
      return false;
    }
    bool const timed = store_.lists_file_times();
    for (webdav::Entry const& entry : listed) {
      // Such a name would be read as another one; it is neither copied nor taken as deleted.
      if (!Utilities::util::valid_utf8(entry.name)) {
        Utilities::log_at(Utilities::LogLevel::Debug, L"skipped, name is not UTF-8, in: " + path);
        report_undecodable_name_skipped(path);
        continue;
      }
      std::optional<std::int64_t> time;
      if (!entry.is_dir) time = timed ? std::optional(entry.mtime) : entry.stat_mtime;
      entries.push_back(
          {string_to_wstring(entry.name), entry.is_dir, !entry.is_dir, false, entry.size, time});
    }
    return true;
  }

  bool holds_name(std::string_view name) const override { return store_.holds_name(name); }

  bool keeps_links() const override { return false; }
  std::optional<SshLinkInfo> ssh_link_info(std::wstring const&) const override {
    return std::nullopt;
  }
  std::optional<std::wstring> ssh_real_path(std::wstring const&) const override {
    return std::nullopt;
  }
  FileInfoResult ssh_create_link(std::wstring const&, std::wstring const&) const override {
    return FileInfoResult::links_not_supported;
  }

  FileInfoResult ssh_remove_refusal(std::wstring const& path) const override {
    std::string const remote = get_remote_path(path);
    return guarded(path, [&] { store_.remove(account_, remote); });
  }

  // Web stores write whole objects: they never make such a file.
  FileInfoResult ssh_remove_unwritten_refusal(std::wstring const&) const override {
    return FileInfoResult::file_conflict;
  }

  // Web stores never move a file aside under such a name.
  FileInfoResult ssh_settle_aside_refusal(std::wstring const&, std::wstring const&) const override {
    return FileInfoResult::file_conflict;
  }

  FileInfoResult ssh_rmdir_refusal(std::wstring const& path) const override {
    std::string const remote = get_remote_path(path);
    bool empty = false;
    FileInfoResult const reason = guarded(path, [&] {
      webdav::Listing const listing = store_.list(account_, remote);
      // Entries the listing leaves out are in the folder all the same: it is not removed with them.
      empty = listing.empty() && listing.left_out == 0;
    });
    if (reason != FileInfoResult::no_failure) return reason;
    if (!empty) {
      ssh_set_failure_reason(FileInfoResult::file_conflict);
      return FileInfoResult::file_conflict;
    }
    return ssh_remove_refusal(path);
  }

  // A store keeps no rights.
  std::optional<std::uint32_t> ssh_folder_rights(std::wstring const&) const override {
    return std::nullopt;
  }

  bool ssh_mkdir(std::wstring const& path, FolderMode) const override {
    std::string const remote = get_remote_path(path);
    return guarded(path, [&] { store_.make_directory(account_, remote); }) ==
           FileInfoResult::no_failure;
  }

  bool ssh_rename(std::wstring const& from, std::wstring const& to) const override {
    std::string const source = get_remote_path(from);
    std::string const target = get_remote_path(to);
    return guarded(from, [&] { store_.move(account_, source, target); }) ==
           FileInfoResult::no_failure;
  }

  CopyResult copy_ssh_to_fs(std::wstring const& remote, std::wstring const& local) const override {
    std::filesystem::path const target = Utilities::to_path(local);
    std::error_code ec;
    bool const existed =
        std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found;
    std::string const source = get_remote_path(remote);
    CopyResult result = CopyResult::Failed;
    guarded(remote, [&] { result = store_.download(account_, source, target); });
    if (result != CopyResult::Done) drop_unfinished(target, existed);
    return result;
  }

  CopyResult copy_fs_to_ssh(std::wstring const& local, std::wstring const& remote,
                            std::wstring const& keep_old_as) const override {
    std::filesystem::path const source = Utilities::to_path(local);
    if (!keep_old_as.empty())
      return upload_keeping_old(
          store_, account_, source, remote, keep_old_as,
          [this](std::wstring const& path, std::function<void()> const& call) {
            return guarded(path, call);
          });
    std::string const target = get_remote_path(remote);
    CopyResult result = CopyResult::Failed;
    guarded(remote, [&] { result = store_.upload(source, account_, target); });
    return result;
  }

  bool streams() const override { return false; }
  // A private folder: the file takes the remote file's rights once downloaded.
  CopyResult copy_to(std::wstring const& from, RemoteBackend const&, std::wstring const& to,
                     std::wstring const& keep_old_as) const override {
    return copy_through_transfer_file(from, to, keep_old_as);
  }

  bool ssh_exists(std::wstring const& path) const override {
    bool ok = false;
    return stat_of(path, ok).has_value() && ok;
  }

  Presence ssh_directory_presence(std::wstring const& path) const override {
    bool ok = false;
    std::optional<webdav::Entry> const entry = stat_of(path, ok);
    if (!ok) return Presence::Unknown;
    return entry && entry->is_dir ? Presence::Present : Presence::Absent;
  }

  bool ssh_read_only_filesystem(std::wstring const&) const override { return false; }
  bool upload_proves_size() const override { return store_.upload_answer_proves_size(); }
  bool copies_at_once() const override { return store_.copies_at_once(); }
  bool upload_keeps_time(std::int64_t seconds) const override {
    return store_.upload_keeps_time(seconds);
  }
  bool drops_times() const override { return store_.drops_times(account_); }
  bool listing_gives_times() const override { return store_.lists_known_times(); }
  // A store that leaves no unfinished uploads (all but S3) aborts none: false.
  std::optional<bool> abort_upload(std::wstring const& remote,
                                   std::string const& upload_id) const override {
    std::string const target = get_remote_path(remote);
    bool aborted = false;
    FileInfoResult const reason =
        guarded(remote, [&] { aborted = store_.abort_upload(account_, target, upload_id); });
    return reason == FileInfoResult::no_failure && aborted;
  }
  std::optional<bool> abort_uploads_of(std::wstring const& remote) const override {
    std::string const target = get_remote_path(remote);
    bool aborted = false;
    FileInfoResult const reason =
        guarded(remote, [&] { aborted = store_.abort_uploads_of(account_, target); });
    return reason == FileInfoResult::no_failure && aborted;
  }
  std::pair<std::uint64_t, bool> ssh_room_for(std::wstring const&, bool) const override {
    return {0, false};
  }

 private:
  FileInfoResult guarded(std::wstring const& path, std::function<void()> const& call) const {
    return web_store::guarded(store_, account_, path, call);
  }

  std::optional<webdav::Entry> stat_of(std::wstring const& path, bool& ok) const {
    std::optional<webdav::Entry> entry;
    std::string const remote = get_remote_path(path);
    ok =
        guarded(path, [&] { entry = store_.stat(account_, remote); }) == FileInfoResult::no_failure;
    return entry;
  }

  SshAccount const account_;
  WebStore const& store_;
};

}  // namespace

std::optional<SshAccount> account_of(std::wstring const& path) {
  std::optional<SshAccount> account = get_account_from_path(path);
  if (!account || !cloud_store::handles(*account)) return std::nullopt;
  return account;
}

namespace {

SshFileInfo info_of(std::optional<webdav::Entry> const& entry) {
  if (!entry) return {};
  return SshFileInfo{true, entry->size, time_to_iso(entry->mtime), entry->mtime};
}

}  // namespace

SshFileInfo inspect_file(SshAccount const& account, std::string const& path) {
  return info_of(cloud_store::stat(account, path));
}

SshFileInfo inspect_file_only(SshAccount const& account, std::string const& path) {
  return info_of(cloud_store::stat_file(account, path));
}

}  // namespace KVO_Core::web_store

namespace KVO_Core {

std::unique_ptr<RemoteBackend const> web_store_backend(SshAccount account) {
  return std::make_unique<web_store::WebStoreBackend>(std::move(account));
}

}  // namespace KVO_Core
