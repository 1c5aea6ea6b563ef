// The front end's way to the user's configuration: the same file, reading and writing as the
// service does (durable write under the configuration's lock, refusal to replace a file changed
// meanwhile), so that a running service notices every change within its normal second.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/config/Accounts.h"
#include "core/config/Config.h"
#include "core/config/ConfigLock.h"
#include "core/config/SyncItem.h"

namespace frontend {

std::filesystem::path config_file();
// The Language the configuration's settings name, read before any command runs so that help and
// usage mistakes speak it too; empty when there is none or the file cannot be read (the command
// that reads it says why).
std::string configured_language();
// Reads the file into the process's configuration; Failure when it is missing or unreadable,
// saying why (the place in the file) and where the log is.
// With `may_be_missing`, a missing file leaves an empty configuration to be written new. Opens
// the log the settings name, so that what the command does is kept beside the service's lines.
void load_config(bool may_be_missing = false);

// One change of the configuration as the file holds it at the time: takes the configuration's
// lock, reads the file again when it changed since this process read it (or appeared), and
// holds the lock until the edit ends, so that no change another process made meanwhile is
// written over. Make the change (checking again what it relies on) after construction, then
// save(). Failure when the lock does not come within a minute, or when its file cannot be
// opened (a link or a folder at its place), saying so.
class ConfigEdit {
 public:
  explicit ConfigEdit(bool may_be_missing = false);
  // Writes the configuration; Failure (nothing changed on disk) when it cannot be written.
  void save();

 private:
  KVO_Core::ConfigLock lock_;
};

// The configured item or account of that name; Failure naming it when there is none, and for an
// item the configuration refused, saying why.
KVO_Core::SyncItem item_named(std::string const& name);
KVO_Core::SshAccount account_named(std::string const& name);

// The items with a side on the account (or paired phone) of that name, in configuration order.
std::vector<KVO_Core::SyncItem> items_using(std::string const& account_name);
// Their names, as a command lists them.
std::string item_names(std::vector<KVO_Core::SyncItem> const& items);

// The entries of that kind the configuration refused, in file order.
std::vector<KVO_Core::RefusedPart> refused_of(KVO_Core::RefusedPart::Kind kind);
// A listing's lines for them: the name in a column of `width`, `gap` spaces, then why.
void print_refused(std::vector<KVO_Core::RefusedPart> const& parts, int width, int gap);

}  // namespace frontend
