/*
 * Finds the configuration file, loads it into the shared Config instance, takes the file lock for
 * commands that change it, and looks up items, accounts and refused parts in what was loaded. A
 * reading command calls load_config; a changing one constructs a ConfigEdit, which holds the lock
 * and reloads the file if it changed on disk, then edits Config and calls save.
 * configured_language reads only the language, without Config, for texts shown before loading.
 */
#include "frontend/ConfigAccess.h"

#include <cstdio>
#include <exception>

#include "core/config/Config.h"
#include "core/config/JsonDepth.h"
#include "core/config/JsonRead.h"
#include "frontend/Command.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace frontend {

using KVO_Core::Config;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

std::filesystem::path config_file() {
  return std::filesystem::path(wstring_to_string(Config::get_root_pathname()));
}

std::string configured_language() {
  // Larger than any configuration the service reads.
  constexpr std::uintmax_t MOST_BYTES = std::uintmax_t{256} << 20;
  std::filesystem::path const file = config_file();
  std::error_code ec;
  std::uintmax_t const size = std::filesystem::file_size(file, ec);
  // A missing, unreadable-size or oversized file gives no language rather than a failure.
  if (ec || size > MOST_BYTES) return {};
  try {
    std::string const bytes = Utilities::FilesystemUtil::read_file_bytes(file);
    // An overly nested file is refused by an exception here, which the catch below turns into no
    // language.
    KVO_Core::check_json_depth(std::string_view(bytes));
    for (KVO_Core::json_read::Member const& member : KVO_Core::json_read::members(bytes)) {
      if (member.key != L"Settings") continue;
      auto const settings = KVO_Core::json_read::parse(member.value);
      auto const language = settings.find(L"Language");
      if (language == settings.not_found() || !language->second.empty()) return {};
      return wstring_to_string(language->second.data());
    }
  } catch (std::exception const&) {
    // Read again by the command, which reports what is wrong with it.
  }
  return {};
}

void load_config(bool may_be_missing) {
  Config* config = Config::instance();
  std::filesystem::path const file = config_file();
  config->pathname(string_to_wstring(file.string()));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    // A missing file allowed to be missing leaves Config unread and the language unchanged; only
    // the log is opened.
    if (may_be_missing) {
      Utilities::Logging::instance().open_file();
      return;
    }
    fail("fe_no_config", {file.string()});
  }
  bool read = false;
  std::string why;  // the reading's first error: where in the file, and what
  {
    // The first error is taken while the counter is alive, so it comes from this reading.
    Utilities::ErrorLinesCounted const errors;
    read = config->read(string_to_wstring(file.string()));
    why = errors.first();
  }
  // What the reading found is the service's to log, once per reading of its own; a command says
  // what concerns it.
  Utilities::Logging& logger = Utilities::Logging::instance();
  logger.drop_early_lines();
  // The log the settings name (the default one where they name none), as the service's.
  logger.open_file();
  // The failure gives the file, the first error or a generic text when none was counted, and the
  // log file's path.
  if (!read)
    fail("fe_config_unreadable",
         {file.string(),
          why.empty() ? Utilities::translation::translate_utf8("config_not_readable") : why,
          wstring_to_string(logger.get_log_file_path_name())});
  // The texts from here on follow the configured language, as the service's do.
  Utilities::translation::set_language(config->settings.get().Language);
}

// The lock is taken in the member initializer, with a one-minute limit, before anything is read;
// an unusable lock file and a busy one fail with different messages.
ConfigEdit::ConfigEdit(bool may_be_missing) : lock_(config_file(), std::chrono::minutes(1)) {
  std::string const lock_path = KVO_Core::ConfigLock::file_of(config_file()).string();
  if (!lock_.unusable().empty()) fail("fe_config_lock_unusable", {lock_path, lock_.unusable()});
  if (!lock_.held()) fail("fe_config_busy", {lock_path});
  Config* config = Config::instance();
  config->pathname(string_to_wstring(config_file().string()));
  // Reloading under the lock makes the edit start from the file as it is now, so what another
  // process saved meanwhile is not overwritten with older values.
  if (config->file_changed_on_disk()) load_config(may_be_missing);
}

void ConfigEdit::save() {
  std::filesystem::path const file = config_file();
  if (!Config::instance()->write(string_to_wstring(file.string())))
    fail("fe_config_not_written", {file.string()});
}

KVO_Core::SyncItem item_named(std::string const& name) {
  auto item = Config::instance()->find_by_name(string_to_wstring(name));
  // A name matching a refused item fails with that item's reason instead of as unknown.
  if (item) return *item;
  if (auto refused = Config::instance()->find_refused(string_to_wstring(name)))
    fail("fe_item_refused", {name, wstring_to_string(refused->reason)});
  fail("fe_unknown_item", {name});
}

// The result is a copy; account set puts its changes back through update_ssh_account.
KVO_Core::SshAccount account_named(std::string const& name) {
  for (KVO_Core::SshAccount const& account : Config::instance()->ssh_accounts_snapshot())
    if (account.name() == name) return account;
  fail("fe_unknown_account", {name});
}

std::vector<KVO_Core::SyncItem> items_using(std::string const& account_name) {
  std::vector<KVO_Core::SyncItem> using_it;
  for (KVO_Core::SyncItem& item : Config::instance()->syncitems())
    if (item.references_ssh_account(account_name)) using_it.push_back(std::move(item));
  return using_it;
}

std::string item_names(std::vector<KVO_Core::SyncItem> const& items) {
  // Joins with a comma and a space: items a and b give "a, b", no items an empty string.
  std::string names;
  for (KVO_Core::SyncItem const& item : items)
    names += (names.empty() ? "" : ", ") + wstring_to_string(item.name);
  return names;
}

std::vector<KVO_Core::RefusedPart> refused_of(KVO_Core::RefusedPart::Kind kind) {
  std::vector<KVO_Core::RefusedPart> parts;
  for (KVO_Core::RefusedPart const& part : Config::instance()->refused_parts())
    if (part.kind == kind) parts.push_back(part);
  return parts;
}

// The name is padded to width and followed by gap spaces, so with 20 and 1, as account list
// passes, the reason starts in the kind column of its rows; a longer name pushes it right.
void print_refused(std::vector<KVO_Core::RefusedPart> const& parts, int width, int gap) {
  for (KVO_Core::RefusedPart const& part : parts)
    std::printf("%-*s%*s%s\n", width, printable(part.name).c_str(), gap, "",
                text("fe_entry_refused", {wstring_to_string(part.reason)}).c_str());
}

}  // namespace frontend
