#include "core/remote/RemoteOps.h"

#include <utility>

#include "core/cloud/CloudStore.h"
#include "core/remote/AccountBackend.h"
#include "core/remote/RemoteWebStore.h"
#include "core/run/SyncReport.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::FilesystemUtil::FileInfoResult;

namespace {

// The reason with its text: every write of the reason writes both.
thread_local FailureLeft failure_reason;

}  // namespace

// The one choice between the SFTP backend and a web store's, made once per call.
AccountBackend backend_of(std::wstring const& path) {
  return AccountBackend(web_store::account_of(path));
}

bool is_web_store(SshAccount const& account) { return cloud_store::handles(account); }

bool ssh_list_dir(std::wstring const& path, std::vector<SshDirEntry>& entries) {
  return backend_of(path)->ssh_list_dir(path, entries);
}

std::vector<SshDirEntry> ssh_list_dir(std::wstring const& path) {
  std::vector<SshDirEntry> entries;
  ssh_list_dir(path, entries);
  return entries;
}

bool ssh_holds_name(std::wstring const& path, std::wstring const& name) {
  return backend_of(path)->holds_name(Utilities::util::wstring_to_string(name));
}

bool ssh_keeps_links(std::wstring const& path) { return backend_of(path)->keeps_links(); }

std::optional<SshLinkInfo> ssh_link_info(std::wstring const& path) {
  return backend_of(path)->ssh_link_info(path);
}

std::optional<std::wstring> ssh_real_path(std::wstring const& path) {
  return backend_of(path)->ssh_real_path(path);
}

FileInfoResult ssh_create_link(std::wstring const& link_text, std::wstring const& path) {
  return backend_of(path)->ssh_create_link(link_text, path);
}

FileInfoResult ssh_remove_refusal(std::wstring const& path) {
  return backend_of(path)->ssh_remove_refusal(path);
}

bool ssh_remove_file(std::wstring const& path) { return ssh_remove_refusal(path) == 0; }

FileInfoResult ssh_remove_unwritten_refusal(std::wstring const& path) {
  return backend_of(path)->ssh_remove_unwritten_refusal(path);
}

FileInfoResult ssh_settle_aside_refusal(std::wstring const& aside, std::wstring const& path) {
  return backend_of(aside)->ssh_settle_aside_refusal(aside, path);
}

FileInfoResult ssh_rmdir_refusal(std::wstring const& path) {
  return backend_of(path)->ssh_rmdir_refusal(path);
}

bool ssh_rmdir(std::wstring const& path) { return ssh_rmdir_refusal(path) == 0; }

bool ssh_mkdir(std::wstring const& path, FolderMode mode) {
  return backend_of(path)->ssh_mkdir(path, mode);
}

std::optional<std::uint32_t> ssh_folder_rights(std::wstring const& path) {
  return backend_of(path)->ssh_folder_rights(path);
}

// One walk up for every kind of store: ssh_exists and ssh_mkdir pick the store.
bool ssh_mkdir_p(std::wstring const& path, FolderMode mode) {
  ssh_set_failure_reason(FileInfoResult::no_failure);
  if (ssh_exists(path)) return true;
  // An account that cannot be reached at all has no folder to make.
  if (reach_of(failure_reason.reason) == FailureReach::Place) return false;
  std::size_t const slash = path.rfind(L'/');
  std::size_t const colon = path.find(L':');
  std::size_t const after_colon = colon == std::wstring::npos ? 0 : colon + 1;
  if (slash != std::wstring::npos && slash > after_colon &&
      !ssh_mkdir_p(path.substr(0, slash), {mode.bits, false}))
    return false;
  return ssh_mkdir(path, mode);
}

bool ssh_rename(std::wstring const& from, std::wstring const& to) {
  return backend_of(from)->ssh_rename(from, to);
}

CopyResult copy_ssh_to_fs(std::wstring const& remote_source, std::wstring const& local_target) {
  return backend_of(remote_source)->copy_ssh_to_fs(remote_source, local_target);
}

CopyResult copy_fs_to_ssh(std::wstring const& local_source, std::wstring const& remote_target,
                          std::wstring const& keep_old_as) {
  return backend_of(remote_target)->copy_fs_to_ssh(local_source, remote_target, keep_old_as);
}

CopyResult copy_ssh_to_ssh(std::wstring const& remote_source, std::wstring const& remote_target,
                           std::wstring const& keep_old_as) {
  return backend_of(remote_source)
      ->copy_to(remote_source, *backend_of(remote_target), remote_target, keep_old_as);
}

bool ssh_exists(std::wstring const& path) { return backend_of(path)->ssh_exists(path); }

bool ssh_is_directory(std::wstring const& path) {
  return ssh_directory_presence(path) == Presence::Present;
}

Presence ssh_directory_presence(std::wstring const& path) {
  return backend_of(path)->ssh_directory_presence(path);
}

bool ssh_read_only_filesystem(std::wstring const& path) {
  return backend_of(path)->ssh_read_only_filesystem(path);
}

FileInfoResult ssh_take_failure_reason() { return ssh_take_failure().reason; }

FailureLeft ssh_take_failure() { return std::exchange(failure_reason, {}); }

void ssh_set_failure_reason(FileInfoResult reason, std::wstring const& reason_text) {
  failure_reason = {reason, reason_text};
}

bool ssh_upload_proves_size(std::wstring const& path) {
  return backend_of(path)->upload_proves_size();
}

bool ssh_upload_keeps_time(std::wstring const& path, std::int64_t seconds) {
  return backend_of(path)->upload_keeps_time(seconds);
}

bool ssh_drops_times(std::wstring const& path) { return backend_of(path)->drops_times(); }

bool ssh_copies_at_once(std::wstring const& path) { return backend_of(path)->copies_at_once(); }

bool ssh_listing_gives_times(std::wstring const& path) {
  return backend_of(path)->listing_gives_times();
}

std::pair<std::uint64_t, bool> ssh_room_for(std::wstring const& path, bool old_target_kept) {
  return backend_of(path)->ssh_room_for(path, old_target_kept);
}

}  // namespace KVO_Core
