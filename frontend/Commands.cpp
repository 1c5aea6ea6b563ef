#include "frontend/Command.h"

namespace frontend {

std::span<Command const> commands() {
  static Command const table[] = {
      {"status", "fe_status_summary", "fe_status_usage", status_command, {}},
      {"item", "fe_item_summary", "fe_item_usage", item_command, item_options()},
      {"preview", "fe_preview_summary", "fe_preview_usage", preview_command, {}},
      {"run", "fe_run_summary", "fe_run_usage", run_command, {}},
      {"restore", "fe_restore_summary", "fe_restore_usage", restore_command, {"to"}},
      {"account",
       "fe_account_summary",
       "fe_account_usage",
       account_command,
       {"host", "port", "user", "url", "region", "key-file", "host-key"}},
      {"login", "fe_login_summary", "fe_login_usage", login_command, {"timeout"}},
      {"pair", "fe_pair_summary", "fe_pair_usage", pair_command, {"timeout"}},
      {"device", "fe_device_summary", "fe_device_usage", device_command, {}},
      {"key", "fe_key_summary", "fe_key_usage", key_command, {}},
      {"host-key", "fe_host_key_summary", "fe_host_key_usage", host_key_command, {}},
      {"webdav-root",
       "fe_webdav_root_summary",
       "fe_webdav_root_usage",
       webdav_root_command,
       {"user"}},
  };
  return table;
}

}  // namespace frontend
