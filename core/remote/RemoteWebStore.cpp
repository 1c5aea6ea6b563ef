#include "core/remote/RemoteWebStore.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <system_error>

#include "core/cloud/CloudStore.h"
#include "core/config/RemotePaths.h"
#include "core/remote/TransferFile.h"
#include "core/run/SkippedNames.h"
#include "core/run/SyncReport.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::web_store {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::util::string_to_wstring;

// "<kind> account <name>: <path>: <text>", and for a refused login or permission what to check.
void log_failure(Utilities::LogLevel level, SshAccount const& account, std::wstring const& path,
                 char const* what, FileInfoResult reason) {
  std::wstring const name = string_to_wstring(account.name());
  std::wstring line =
      Utilities::translation::translate(
          "web_store_failure", {std::wstring(cloud_store::store_for(account).kind_name()), name}) +
      path + L": " + string_to_wstring(what);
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
FileInfoResult attempt(SshAccount const& account, std::wstring const& path,
                       std::wstring& reason_text, std::function<void()> const& call) {
  try {
    call();
    return FileInfoResult::no_failure;
  } catch (SshUnreachable const& e) {
    log_failure(Utilities::LogLevel::Warning, account, path, e.what(), e.reason);
    reason_text = e.reason_text;
    return e.reason;
  } catch (RemoteFailure const& e) {
    log_failure(Utilities::LogLevel::Error, account, path, e.what(), e.reason);
    reason_text = e.reason_text;
    return e.reason == FileInfoResult::unknown_error ? FileInfoResult::file_info_write_error
                                                     : e.reason;
  } catch (std::exception const& e) {
    log_failure(Utilities::LogLevel::Error, account, path, e.what(), FileInfoResult::no_failure);
    return FileInfoResult::file_info_write_error;
  }
}

// The guard; a refused login of an OAuth account reads as an expired one. The final reason (0
// on success) is also left as the thread's failure reason, except file_info_write_error.
FileInfoResult guarded(std::wstring const& path, std::function<void(SshAccount const&)> const& call,
                       SshAccount const& account) {
  std::wstring reason_text;
  FileInfoResult reason = attempt(account, path, reason_text, [&] { call(account); });
  // An OAuth login has sent a new access token once already when the store refuses one.
  if (reason == FileInfoResult::authentication_failed &&
      cloud_store::store_for(account).refreshes_login()) {
    reason = FileInfoResult::access_token_expired;
  }
  if (reason != FileInfoResult::no_failure && reason != FileInfoResult::file_info_write_error) {
    ssh_set_failure_reason(reason, reason_text);
  }
  return reason;
}

std::optional<webdav::Entry> stat_of(SshAccount const& account, std::wstring const& path,
                                     bool& ok) {
  std::optional<webdav::Entry> entry;
  std::string const remote = get_remote_path(path);
  ok = guarded(
           path, [&](SshAccount const& a) { entry = cloud_store::stat(a, remote); }, account) ==
       FileInfoResult::no_failure;
  return entry;
}

// Removes a local file that a failed or stopped download made; a file that was there before
// the call is not this call's to remove.
void drop_unfinished(std::filesystem::path const& local, bool existed) {
  if (existed) return;
  std::error_code ignored;
  std::filesystem::remove(local, ignored);
}

}  // namespace

std::optional<SshAccount> account_of(std::wstring const& path) {
  std::optional<SshAccount> account = get_account_from_path(path);
  if (!account || !cloud_store::handles(*account)) return std::nullopt;
  return account;
}

bool list_dir(SshAccount const& account, std::wstring const& path,
              std::vector<SshDirEntry>& entries) {
  std::vector<webdav::Entry> listed;
  std::string const remote = get_remote_path(path);
  FileInfoResult const reason = guarded(
      path, [&](SshAccount const& a) { listed = cloud_store::list(a, remote); }, account);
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
  bool const timed = cloud_store::store_for(account).lists_file_times();
  for (webdav::Entry const& entry : listed) {
    // Such a name would be read as another one; it is neither copied nor taken as deleted.
    if (!Utilities::util::valid_utf8(entry.name)) {
      Utilities::log_at(Utilities::LogLevel::Debug, L"skipped, name is not UTF-8, in: " + path);
      report_sync_hint("undecodable_name_skipped", path);
      continue;
    }
    entries.push_back({string_to_wstring(entry.name), entry.is_dir, !entry.is_dir, false,
                       entry.size,
                       timed && !entry.is_dir ? std::optional(entry.mtime) : std::nullopt});
  }
  return true;
}

Presence directory_presence(SshAccount const& account, std::wstring const& path) {
  bool ok = false;
  std::optional<webdav::Entry> const entry = stat_of(account, path, ok);
  if (!ok) return Presence::Unknown;
  return entry && entry->is_dir ? Presence::Present : Presence::Absent;
}

bool exists(SshAccount const& account, std::wstring const& path) {
  bool ok = false;
  return stat_of(account, path, ok).has_value() && ok;
}

bool mkdir(SshAccount const& account, std::wstring const& path) {
  std::string const remote = get_remote_path(path);
  return guarded(
             path, [&](SshAccount const& a) { cloud_store::make_directory(a, remote); }, account) ==
         FileInfoResult::no_failure;
}

FileInfoResult remove_refusal(SshAccount const& account, std::wstring const& path) {
  std::string const remote = get_remote_path(path);
  FileInfoResult const reason = guarded(
      path, [&](SshAccount const& a) { cloud_store::remove(a, remote); }, account);
  return reason;
}

FileInfoResult rmdir_refusal(SshAccount const& account, std::wstring const& path) {
  std::string const remote = get_remote_path(path);
  bool empty = false;
  // Entries the listing leaves out are in the folder all the same: it is not removed with them.
  std::size_t const left_out = SkippedNames::left_out_on_this_thread();
  FileInfoResult const reason = guarded(
      path,
      [&](SshAccount const& a) {
        empty = cloud_store::list(a, remote).empty() &&
                SkippedNames::left_out_on_this_thread() == left_out;
      },
      account);
  if (reason != FileInfoResult::no_failure) return reason;
  if (!empty) {
    ssh_set_failure_reason(FileInfoResult::file_conflict);
    return FileInfoResult::file_conflict;
  }
  return remove_refusal(account, path);
}

bool rename(SshAccount const& account, std::wstring const& from, std::wstring const& to) {
  std::string const source = get_remote_path(from);
  std::string const target = get_remote_path(to);
  return guarded(
             from, [&](SshAccount const& a) { cloud_store::move(a, source, target); }, account) ==
         FileInfoResult::no_failure;
}

CopyResult download(SshAccount const& account, std::wstring const& remote,
                    std::wstring const& local) {
  std::filesystem::path const target = Utilities::to_path(local);
  std::error_code ec;
  bool const existed =
      std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found;
  std::string const source = get_remote_path(remote);
  CopyResult result = CopyResult::Failed;
  guarded(
      remote, [&](SshAccount const& a) { result = cloud_store::download(a, source, target); },
      account);
  if (result != CopyResult::Done) drop_unfinished(target, existed);
  return result;
}

CopyResult upload(std::wstring const& local, SshAccount const& account,
                  std::wstring const& remote) {
  std::filesystem::path const source = Utilities::to_path(local);
  std::string const target = get_remote_path(remote);
  CopyResult result = CopyResult::Failed;
  guarded(
      remote, [&](SshAccount const& a) { result = cloud_store::upload(source, a, target); },
      account);
  return result;
}

bool abort_upload(SshAccount const& account, std::wstring const& remote,
                  std::string const& upload_id) {
  std::string const target = get_remote_path(remote);
  bool aborted = false;
  FileInfoResult const reason = guarded(
      remote,
      [&](SshAccount const& a) {
        aborted = cloud_store::store_for(a).abort_upload(a, target, upload_id);
      },
      account);
  return reason == FileInfoResult::no_failure && aborted;
}

bool abort_uploads_of(SshAccount const& account, std::wstring const& remote) {
  std::string const target = get_remote_path(remote);
  bool aborted = false;
  FileInfoResult const reason = guarded(
      remote,
      [&](SshAccount const& a) { aborted = cloud_store::store_for(a).abort_uploads_of(a, target); },
      account);
  return reason == FileInfoResult::no_failure && aborted;
}

SshFileInfo inspect_file(SshAccount const& account, std::string const& path) {
  std::optional<webdav::Entry> const entry = cloud_store::stat(account, path);
  if (!entry) return {};
  return SshFileInfo{true, entry->size, time_to_iso(entry->mtime), entry->mtime};
}

CopyResult copy_through_file(std::wstring const& from, std::wstring const& to) {
  // A private folder: the file takes the remote file's rights once downloaded.
  return copy_through_transfer_file(from, to);
}

}  // namespace KVO_Core::web_store
