// What the remote operations ask of the web stores besides their backend (WebStoreBackend.h):
// whether a web store serves a path's account, and looks at one file that throw as the store does.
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
