// Operations on remote paths (an account name, a colon and the path on that account), for SFTP
// and web-store accounts alike. None throws for a failed remote operation (only the inspector
// does: core/remote/SshFileInspector.h): failures give false, none, an empty list, a non-zero
// reason or CopyResult::Failed, and leave their reason in the thread's failure reason.
//
// Accounts that a web store serves (core/cloud/CloudStore.h) go to that store; the others to
// SFTP. Each call parses its path once (core/remote/RemotePath.h) and chooses its backend once
// (core/remote/RemoteBackend.h).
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
#include "utilities/FailureReasons.h"

namespace KVO_Core {

// Entries of a remote directory except "." and "..", in the server's order; on failure the
// entries read so far after one Error line and a report refusal. Never throws. Names that are
// no entry name ("", "/" inside) are left out with a line logged once while they last, names
// that are not UTF-8 left out with a report hint.
std::vector<SshDirEntry> ssh_list_dir(std::wstring const& path);
// The same, appending to `entries`; false when the listing failed or was cut short (a stop
// request, too many entries), so that no caller takes what is missing for deleted.
bool ssh_list_dir(std::wstring const& path, std::vector<SshDirEntry>& entries);
// What the store of the path's account can do (an SFTP server's for an unknown account).
StoreFeatures store_features(std::wstring const& path);
// Whether an account is served by a web store rather than SFTP.
bool is_web_store(SshAccount const& account);
// What stands at the path (a missing path: every field false); none on any failure.
std::optional<SshLinkInfo> ssh_link_info(std::wstring const& path);
// The server's canonical absolute path (without the account prefix); none on failure.
std::optional<std::wstring> ssh_real_path(std::wstring const& path);
// Makes a symbolic link holding link_text at path: 0 done, else the reason.
Utilities::FilesystemUtil::FileInfoResult ssh_create_link(std::wstring const& link_text,
                                                          std::wstring const& path);
// Deletes one remote file: 0 done, file_not_exist when missing, else the reason.
Utilities::FilesystemUtil::FileInfoResult ssh_remove_refusal(std::wstring const& path);
bool ssh_remove_file(std::wstring const& path);
// Deletes a remote staging file that an exclusive open may have made though its answer was lost:
// only an empty regular file, all that open makes. Anything else there (a user's file of that
// name) is left alone: file_conflict. Otherwise as ssh_remove_refusal.
Utilities::FilesystemUtil::FileInfoResult ssh_remove_unwritten_refusal(std::wstring const& path);
// Settles an old file that an upload moved aside to `aside` while the new one took the name
// `path`: with something at `path` the old file goes; with nothing there it takes its name back,
// and it is never removed while `path` is missing. 0 once it is settled (or gone), else the
// reason.
Utilities::FilesystemUtil::FileInfoResult ssh_settle_aside_refusal(std::wstring const& aside,
                                                                   std::wstring const& path);
// Removes one (empty) remote directory: 0 done, else the reason.
Utilities::FilesystemUtil::FileInfoResult ssh_rmdir_refusal(std::wstring const& path);
// Makes one directory (an existing one is a failure); false on failure. Rights that cannot be
// set exactly leave the folder private.
bool ssh_mkdir(std::wstring const& path, FolderMode mode = {});
bool ssh_rmdir(std::wstring const& path);
// Makes the directory and its missing parents; false on failure (reason left for the caller),
// at once when the server is out of reach. The parents get the mode's bits as the server's umask
// leaves them.
bool ssh_mkdir_p(std::wstring const& path, FolderMode mode = {});
// The same for a path parsed already: the parents take its account.
bool ssh_mkdir_p(RemotePath const& path, FolderMode mode = {});
// The permission bits of a remote folder where its server keeps them (SFTP); none for a web
// store, for what is no folder, and on failure (its reason left as for any request).
std::optional<std::uint32_t> ssh_folder_rights(std::wstring const& path);
// Renames within one account and never onto an existing name (that leaves file_conflict, so
// the caller can try the next free name); false on failure.
bool ssh_rename(std::wstring const& from, std::wstring const& to);
// Transfers; Failed leaves its reason (never 0 or file_info_write_error), Cancelled on a stop
// request. An upload is written beside the target as "<target>.kvo-part" and takes the target's
// name only when complete: a failed or stopped one leaves the old target as it was and no staging
// file. With `keep_old_as`, the old target is moved to that name (never replacing anything there)
// only once the upload is complete, right before the new file takes its name; an upload that
// cannot keep it fails, and one that fails after keeping it puts it back.
CopyResult copy_ssh_to_fs(std::wstring const& remote_source, std::wstring const& local_target);
CopyResult copy_fs_to_ssh(std::wstring const& local_source, std::wstring const& remote_target,
                          std::wstring const& keep_old_as = {});
CopyResult copy_ssh_to_ssh(std::wstring const& remote_source, std::wstring const& remote_target,
                           std::wstring const& keep_old_as = {});
// Whether a file is there; false on failure.
bool ssh_exists(std::wstring const& path);
// Whether the path is a directory; false on failure.
bool ssh_is_directory(std::wstring const& path);
// The same, telling a failure (no connection, a refused request) from an answer.
Presence ssh_directory_presence(std::wstring const& path);
// Whether the path's file system is read-only; false when unknown and for web stores.
bool ssh_read_only_filesystem(std::wstring const& path);
// The reason of the calling thread's last failed remote operation (0 when none); resets it.
Utilities::FilesystemUtil::FileInfoResult ssh_take_failure_reason();
// The same with the text that failure said instead of the reason's own where it knew better
// (the name of a host the resolver does not know); the text is empty otherwise.
struct FailureLeft {
  Utilities::FilesystemUtil::FileInfoResult reason = Utilities::FilesystemUtil::no_failure;
  std::wstring reason_text;
};
FailureLeft ssh_take_failure();
// Leaves a reason, and its text where the failure knew better, for ssh_take_failure_reason (0
// clears it).
void ssh_set_failure_reason(Utilities::FilesystemUtil::FileInfoResult reason,
                            std::wstring const& reason_text = {});
// Free room for a write at path {bytes, known}; known false when the server gives none.
std::pair<std::uint64_t, bool> ssh_room_for(std::wstring const& path, bool old_destination_kept);

}  // namespace KVO_Core
