#include "frontend/ConfigAccess.h"

#include "core/config/Config.h"
#include "frontend/Command.h"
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

void load_config(bool may_be_missing) {
  Config* config = Config::instance();
  std::filesystem::path const file = config_file();
  config->pathname(string_to_wstring(file.string()));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    if (may_be_missing) {
      Utilities::Logging::instance().open_file();
      return;
    }
    fail("fe_no_config", {file.string()});
  }
  bool const read = config->read(string_to_wstring(file.string()));
  // The log the settings name (the default one where they name none), as the service's.
  Utilities::Logging::instance().open_file();
  if (!read) fail("fe_config_unreadable", {file.string()});
  // The texts from here on follow the configured language, as the service's do.
  Utilities::translation::set_language(config->settings.get().Language);
}

void save_config() {
  Config* config = Config::instance();
  std::filesystem::path const file = config_file();
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (!config->write(string_to_wstring(file.string())))
    fail("fe_config_not_written", {file.string()});
}

KVO_Core::SyncItem item_named(std::string const& name) {
  auto item = Config::instance()->find_by_name(string_to_wstring(name));
  if (!item) fail("fe_unknown_item", {name});
  return *item;
}

KVO_Core::SshAccount account_named(std::string const& name) {
  for (KVO_Core::SshAccount const& account : Config::instance()->ssh_accounts_snapshot())
    if (account.name() == name) return account;
  fail("fe_unknown_account", {name});
}

}  // namespace frontend
