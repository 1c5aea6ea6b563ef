/*
 * Each operation parses its text path once, lets backend_of choose the backend once, and forwards
 * to the matching RemoteBackend method, returning its answer unchanged. The backend gets the
 * parsed path, so it never looks the account up again. The thread-local failure_reason is the
 * state all operations share: backends leave a reason through ssh_set_failure_reason, and the
 * caller reads and clears it with ssh_take_failure. Only ssh_mkdir_p adds logic of its own,
 * walking up the path to make the missing parents first.
 */
#include "core/remote/RemoteOps.h"

#include <utility>

#include "core/cloud/CloudStore.h"
#include "core/remote/AccountBackend.h"
#include "core/remote/RemotePath.h"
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
AccountBackend backend_of(RemotePath const& path) {
  // A missing account and an account no web store handles both give an AccountBackend built with
  // no account. Only an account that a web store handles is passed on.
  if (!path.account || !cloud_store::handles(*path.account)) return AccountBackend(std::nullopt);
  return AccountBackend(path.account);
}

bool is_web_store(SshAccount const& account) { return cloud_store::handles(account); }

StoreFeatures store_features(std::wstring const& path) {
  // An unknown account gets the features of the backend built with no account.
  return backend_of(parse_remote_path(path))->features();
}

bool ssh_list_dir(std::wstring const& path, std::vector<SshDirEntry>& entries) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->list_folder(at, entries);
}

std::vector<SshDirEntry> ssh_list_dir(std::wstring const& path) {
  std::vector<SshDirEntry> entries;
  // The bool is dropped here. A failed listing still returns the entries read before it stopped
  // and leaves its reason for ssh_take_failure.
  ssh_list_dir(path, entries);
  return entries;
}

std::optional<SshLinkInfo> ssh_link_info(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->link_info(at);
}

std::optional<std::wstring> ssh_real_path(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->real_path(at);
}

FileInfoResult ssh_create_link(std::wstring const& link_text, std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->create_link(link_text, at);
}

FileInfoResult ssh_remove_refusal(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->remove_file(at, Removal::AnyFile);
}

// Only 0 counts as done. Any reason, file_not_exist included, gives false.
bool ssh_remove_file(std::wstring const& path) { return ssh_remove_refusal(path) == 0; }

FileInfoResult ssh_remove_unwritten_refusal(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->remove_file(at, Removal::UnwrittenOnly);
}

FileInfoResult ssh_settle_aside_refusal(std::wstring const& aside, std::wstring const& path) {
  RemotePath const from = parse_remote_path(aside);
  // Only the aside path's account chooses the backend. The second path is parsed separately.
  return backend_of(from)->settle_aside(from, parse_remote_path(path));
}

FileInfoResult ssh_rmdir_refusal(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->remove_folder(at);
}

bool ssh_rmdir(std::wstring const& path) { return ssh_rmdir_refusal(path) == 0; }

bool ssh_mkdir(std::wstring const& path, FolderMode mode) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->make_folder(at, mode);
}

std::optional<std::uint32_t> ssh_folder_rights(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->folder_rights(at);
}

namespace {

// One walk up for every kind of store, on the backend chosen for the path it started from.
bool make_folders_up(RemoteBackend const& backend, RemotePath const& path, FolderMode mode) {
  // Cleared first so that a reason left by an earlier call is not read as the result of this
  // exists() check.
  ssh_set_failure_reason(FileInfoResult::no_failure);
  if (backend.exists(path)) return true;
  // An account that cannot be reached at all has no folder to make.
  if (reach_of(failure_reason.reason) == FailureReach::Place) return false;
  std::wstring const& text = path.text;
  std::size_t const slash = text.rfind(L'/');
  std::size_t const colon = text.find(L':');
  std::size_t const after_colon = colon == std::wstring::npos ? 0 : colon + 1;
  // The walk stops once the last slash is the one right after the colon. For "acct:/a/b/c": the
  // colon is at 4, after_colon is 5 and the last slash is at 9, so "acct:/a/b" is made first. Its
  // parent "acct:/a" has its slash at 5, which is not past after_colon, so the root is never made.
  // Parents get exact false, so only the last folder takes the exact bits.
  if (slash != std::wstring::npos && slash > after_colon &&
      !make_folders_up(backend, remote_path_on(path.account, text.substr(0, slash)),
                       {mode.bits, false}))
    return false;
  // Reached only after exists() said no and the parents stand. make_folder still fails if the
  // folder appeared in the meantime.
  return backend.make_folder(path, mode);
}

}  // namespace

bool ssh_mkdir_p(RemotePath const& path, FolderMode mode) {
  // The backend is chosen once for the whole walk. The parents keep the same account through
  // remote_path_on.
  return make_folders_up(*backend_of(path), path, mode);
}

bool ssh_mkdir_p(std::wstring const& path, FolderMode mode) {
  return ssh_mkdir_p(parse_remote_path(path), mode);
}

bool ssh_rename(std::wstring const& from, std::wstring const& to) {
  RemotePath const source = parse_remote_path(from);
  return backend_of(source)->rename(source, parse_remote_path(to));
}

CopyResult copy_ssh_to_fs(std::wstring const& remote_source, std::wstring const& local_target) {
  RemotePath const source = parse_remote_path(remote_source);
  return backend_of(source)->download(source, local_target);
}

CopyResult copy_fs_to_ssh(std::wstring const& local_source, std::wstring const& remote_target,
                          std::wstring const& keep_old_as) {
  RemotePath const target = parse_remote_path(remote_target);
  // An empty keep_old_as becomes no path, so no old file is kept.
  return backend_of(target)->upload(local_source, target, same_account_path(target, keep_old_as),
                                    {});
}

CopyResult copy_ssh_to_ssh(std::wstring const& remote_source, std::wstring const& remote_target,
                           std::wstring const& keep_old_as) {
  RemotePath const source = parse_remote_path(remote_source);
  RemotePath const target = parse_remote_path(remote_target);
  // The source's backend does the copy and is handed the target's backend, which may be of another
  // kind.
  return backend_of(source)->copy_to(source, *backend_of(target), target,
                                     same_account_path(target, keep_old_as), {});
}

bool ssh_exists(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->exists(at);
}

bool ssh_is_directory(std::wstring const& path) {
  // Unknown counts as not a directory, the same as Absent.
  return ssh_directory_presence(path) == Presence::Present;
}

Presence ssh_directory_presence(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->folder_presence(at);
}

bool ssh_read_only_filesystem(std::wstring const& path) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->read_only(at);
}

FileInfoResult ssh_take_failure_reason() { return ssh_take_failure().reason; }

// Returns the reason and its text and resets both to their defaults in one step. The value is
// thread_local, so each thread sees only its own failures.
FailureLeft ssh_take_failure() { return std::exchange(failure_reason, {}); }

void ssh_set_failure_reason(FileInfoResult reason, std::wstring const& reason_text) {
  failure_reason = {reason, reason_text};
}

std::pair<std::uint64_t, bool> ssh_room_for(std::wstring const& path, bool old_target_kept) {
  RemotePath const at = parse_remote_path(path);
  return backend_of(at)->room_for(at, old_target_kept);
}

}  // namespace KVO_Core
