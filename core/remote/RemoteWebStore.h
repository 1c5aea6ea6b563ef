// The web-store backend of the remote operations (web_store_backend in RemoteBackend.h): each runs
// one operation of the account's store inside a guard that logs its exception ("WebDAV: <path>:
// <text>") and turns it into the thread's failure reason, with the exception's own text of the
// reason where it has one, so that, like the SFTP backend, none of them throws. A failed listing
// gives one report refusal with the reason, which is also left as the thread's failure reason
// (file_info_read_error when the store named none); listed names that are not UTF-8 are left out
// with a report hint. A folder is removed only when it is empty (a store's own removal takes what
// lies inside too): file_conflict for one that is not.
#pragma once

#include <optional>
#include <string>

#include "core/config/Accounts.h"
#include "core/remote/RemoteOps.h"

namespace KVO_Core::web_store {

// The path's account when a web store serves it; none for SFTP and unknown accounts.
std::optional<SshAccount> account_of(std::wstring const& path);
// Existence, size and time of one file, asked of the store directly: its exceptions pass.
SshFileInfo inspect_file(SshAccount const& account, std::string const& path);
// The same for a path whose folder is known to stand (WebStore::stat_file).
SshFileInfo inspect_file_only(SshAccount const& account, std::string const& path);

}  // namespace KVO_Core::web_store
