/*
 * Adapts a web store to the remote-backend interface for one account. Each store call runs inside
 * guarded, which turns the call's exception into a failure reason, logs it, and leaves most
 * reasons as the thread's failure reason. Features come from the store when the backend is made,
 * and the backend does not stream, so copies to another backend pass through a local transfer
 * file.
 */
#include "core/remote/WebStoreBackend.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/cloud/CloudStore.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/TransferFile.h"
#include "core/remote/WebUploadKeeping.h"
#include "core/run/LeftOut.h"
#include "core/run/RemoteFailure.h"
#include "core/run/SyncReport.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::web_store {

using Utilities::FilesystemUtil::FileInfoResult;

namespace {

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
  // A refused login or an expired token adds what to check for the account, and a refused
  // permission adds its own hint; other reasons get none.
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
    // unknown_error is mapped to file_info_write_error so that, like an unclassified exception, it
    // does not replace a reason already left for the thread.
    return e.reason == FileInfoResult::unknown_error ? FileInfoResult::file_info_write_error
                                                     : e.reason;
  } catch (std::exception const& e) {
    // A plain exception has no reason of its own: passing no_failure keeps the log line free of
    // any hint, and reason_text stays empty.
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
  } else if (reason == FileInfoResult::authentication_failed) {
    std::wstring const said =
        reason_text.empty() ? Utilities::FilesystemUtil::make_error_message(reason) : reason_text;
    reason_text =
        said + L". " +
        Utilities::translation::translate("password_way_out", {string_to_wstring(account.name())});
  }
  // Only real reasons reach the thread's failure slot: success and file_info_write_error both
  // leave whatever was set before.
  if (reason != FileInfoResult::no_failure && reason != FileInfoResult::file_info_write_error) {
    ssh_set_failure_reason(reason, reason_text);
  }
  return reason;
}

// keeps_links and streams are false for every web store, and downloads_bring_mode stays at its
// default false; the rest is asked of the store, drops_times per account.
StoreFeatures web_store_features(WebStore const& store, SshAccount const& account) {
  return StoreFeatures{.keeps_links = false,
                       .streams = false,
                       .upload_proves_size = store.upload_answer_proves_size(),
                       .upload_keeps_times_from = store.upload_keeps_times_from(),
                       .drops_times = store.drops_times(account),
                       .copies_at_once = store.copies_at_once(),
                       .listing_gives_times = store.lists_known_times(),
                       .backslash_in_names = store.backslash_in_names()};
}

// Removes a local file that a failed or stopped download made; a file that was there before
// the call is not this call's to remove.
void drop_unfinished(std::filesystem::path const& local, bool existed) {
  if (existed) return;
  std::error_code ignored;
  std::filesystem::remove(local, ignored);
}

}  // namespace

// The base is built before the members, so the features read the account before it is moved into
// account_.
WebStoreBackend::WebStoreBackend(WebStore const& store, SshAccount&& account)
    : RemoteBackend(web_store_features(store, account)),
      account_(std::move(account)),
      store_(store) {}

bool WebStoreBackend::list_folder(RemotePath const& path, std::vector<SshDirEntry>& entries) const {
  std::vector<webdav::Entry> listed;
  std::string const& remote = path.path;
  FileInfoResult const reason = guarded(path.text, [&] { listed = store_.list(account_, remote); });
  if (reason != FileInfoResult::no_failure) {
    // The reason guarded left is taken out so that its text can go into the refusal shown for this
    // folder.
    FailureLeft const taken = ssh_take_failure();
    std::wstring text = Utilities::translation::translate("remote_dir_open_error") + path.text;
    if (!taken.reason_text.empty()) {
      text += L" (" + taken.reason_text + L")";
    } else if (taken.reason != FileInfoResult::no_failure) {
      text += L" (" + Utilities::FilesystemUtil::make_error_message(taken.reason) + L")";
    }
    // When the taken reason is no_failure, the refusal falls back to file_info_read_error.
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
      Utilities::log_at(Utilities::LogLevel::Debug,
                        L"skipped, name is not UTF-8, in: " + path.text);
      report_undecodable_name_skipped(path.text);
      continue;
    }
    std::optional<std::int64_t> time;
    // Stores whose listings carry file times give entry.mtime, others give stat_mtime, which may
    // be empty; folders get no time.
    if (!entry.is_dir) time = timed ? std::optional(entry.mtime) : entry.stat_mtime;
    entries.push_back(
        {string_to_wstring(entry.name), entry.is_dir, !entry.is_dir, false, entry.size, time});
  }
  return true;
}

FileInfoResult WebStoreBackend::remove_file(RemotePath const& path, Removal what) const {
  // A removal limited to unwritten files returns file_conflict at once, without calling the store
  // or setting a failure reason.
  if (what == Removal::UnwrittenOnly) return FileInfoResult::file_conflict;
  std::string const& remote = path.path;
  // As on SFTP, a file that is not there is the caller's to judge, not an error of the store.
  bool missing = false;
  FileInfoResult const reason = guarded(path.text, [&] {
    try {
      store_.remove(account_, remote);
    } catch (RemoteFailure const& e) {
      // Only file_not_exist is swallowed, so guarded sees success and logs nothing; any other
      // failure is rethrown into the guard.
      if (e.reason != FileInfoResult::file_not_exist) throw;
      missing = true;
    }
  });
  // A missing file comes back as file_not_exist although no failure reason was left for the
  // thread.
  return missing ? FileInfoResult::file_not_exist : reason;
}

FileInfoResult WebStoreBackend::remove_folder(RemotePath const& path) const {
  std::string const& remote = path.path;
  bool empty = false;
  FileInfoResult const reason = guarded(path.text, [&] {
    webdav::Listing const listing = store_.list(account_, remote);
    // Entries the listing leaves out are in the folder all the same: it is not removed with them.
    empty = listing.empty() && listing.left_out == 0;
  });
  if (reason != FileInfoResult::no_failure) return reason;
  // A folder with entries is refused with file_conflict, also left as the thread's reason, and
  // nothing in it is touched.
  if (!empty) {
    ssh_set_failure_reason(FileInfoResult::file_conflict);
    return FileInfoResult::file_conflict;
  }
  return remove_file(path, Removal::AnyFile);
}

bool WebStoreBackend::make_folder(RemotePath const& path, FolderMode) const {
  std::string const& remote = path.path;
  // Success means the guard caught no exception; the FolderMode is not passed to the store.
  return guarded(path.text, [&] { store_.make_directory(account_, remote); }) ==
         FileInfoResult::no_failure;
}

bool WebStoreBackend::rename(RemotePath const& from, RemotePath const& to) const {
  std::string const& source = from.path;
  std::string const& target = to.path;
  return guarded(from.text, [&] { store_.move(account_, source, target); }) ==
         FileInfoResult::no_failure;
}

CopyResult WebStoreBackend::download(RemotePath const& remote, std::wstring const& local) const {
  std::filesystem::path const target = Utilities::to_path(local);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as present; an error other
  // than not found also counts as present, and then nothing is removed.
  bool const existed =
      std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found;
  std::string const& source = remote.path;
  CopyResult result = CopyResult::Failed;
  // The result stays Failed when the store throws; the reason itself is only logged and, for most
  // reasons, left for the thread.
  guarded(remote.text, [&] { result = store_.download(account_, source, target); });
  // Anything short of Done, a stopped download included, drops a file this call made.
  if (result != CopyResult::Done) drop_unfinished(target, existed);
  return result;
}

CopyResult WebStoreBackend::upload(std::wstring const& local, RemotePath const& remote,
                                   std::optional<RemotePath> const& keep_old_as,
                                   UploadCondition const& condition) const {
  std::filesystem::path const source = Utilities::to_path(local);
  // Keeping the old target is handed to upload_keeping_old, whose store calls each run under this
  // backend's guard through the callback.
  if (keep_old_as)
    return upload_keeping_old(store_, account_, source, remote, *keep_old_as, condition,
                              [this](std::wstring const& path, std::function<void()> const& call) {
                                return guarded(path, call);
                              });
  std::string const& target = remote.path;
  CopyResult result = CopyResult::Failed;
  guarded(remote.text, [&] { result = store_.upload(source, account_, target, condition); });
  return result;
}

CopyResult WebStoreBackend::copy_to(RemotePath const& from, RemoteBackend const& target,
                                    RemotePath const& to,
                                    std::optional<RemotePath> const& keep_old_as,
                                    UploadCondition const& condition) const {
  // Every copy, whatever the target, passes through a local transfer file, since this backend does
  // not stream.
  return copy_through_transfer_file(*this, from, target, to, keep_old_as, condition);
}

bool WebStoreBackend::exists(RemotePath const& path) const {
  bool ok = false;
  return stat_of(path, ok).has_value() && ok;
}

Presence WebStoreBackend::folder_presence(RemotePath const& path) const {
  bool ok = false;
  std::optional<webdav::Entry> const entry = stat_of(path, ok);
  // Unknown only when the stat failed; a file standing at the path reads as Absent, as does no
  // entry at all.
  if (!ok) return Presence::Unknown;
  return entry && entry->is_dir ? Presence::Present : Presence::Absent;
}

std::optional<bool> WebStoreBackend::abort_uploads(
    RemotePath const& remote, std::optional<std::string> const& upload_id) const {
  std::string const& target = remote.path;
  bool aborted = false;
  // A given upload id aborts that one upload; without one, the store's abort for all uploads of
  // the target runs.
  FileInfoResult const reason = guarded(remote.text, [&] {
    aborted = upload_id ? store_.abort_upload(account_, target, *upload_id)
                        : store_.abort_uploads_of(account_, target);
  });
  // A failure and a store answer of false both give false; this never returns an empty optional.
  return reason == FileInfoResult::no_failure && aborted;
}

FileInfoResult WebStoreBackend::guarded(std::wstring const& path,
                                        std::function<void()> const& call) const {
  return web_store::guarded(store_, account_, path, call);
}

std::optional<webdav::Entry> WebStoreBackend::stat_of(RemotePath const& path, bool& ok) const {
  std::optional<webdav::Entry> entry;
  std::string const& remote = path.path;
  // ok tells whether the call succeeded; with ok true, an empty entry is a path for which the
  // store gave nothing.
  ok = guarded(path.text, [&] { entry = store_.stat(account_, remote); }) ==
       FileInfoResult::no_failure;
  return entry;
}

}  // namespace KVO_Core::web_store
