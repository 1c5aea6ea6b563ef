// The front end's way to the user's configuration: the same file, reading and writing as the
// service does (durable write, refusal to replace a file changed meanwhile), so that a running
// service notices every change within its normal second.
#pragma once

#include <filesystem>
#include <string>

#include "core/config/Accounts.h"
#include "core/config/SyncItem.h"

namespace frontend {

std::filesystem::path config_file();
// Reads the file into the process's configuration; Failure when it is missing or unreadable.
// With `may_be_missing`, a missing file leaves an empty configuration to be written new. Opens
// the log the settings name, so that what the command does is kept beside the service's lines.
void load_config(bool may_be_missing = false);
// Writes the configuration back; Failure (nothing changed on disk) when it cannot be written.
void save_config();

// The configured item or account of that name; Failure naming it when there is none.
KVO_Core::SyncItem item_named(std::string const& name);
KVO_Core::SshAccount account_named(std::string const& name);

}  // namespace frontend
