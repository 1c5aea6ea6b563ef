// What the remote operations ask of the web stores besides their backend (WebStoreBackend.h):
// looks at one file that throw as the store does.
#pragma once

#include <string>

#include "core/config/Accounts.h"
#include "core/remote/RemoteEntries.h"

namespace KVO_Core::web_store {

// Existence, size and time of one file, asked of the store directly: its exceptions pass.
SshFileInfo inspect_file(SshAccount const& account, std::string const& path);
// The same for a path whose folder is known to stand (WebStore::stat_file).
SshFileInfo inspect_file_only(SshAccount const& account, std::string const& path);

}  // namespace KVO_Core::web_store
