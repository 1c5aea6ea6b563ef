/*
 * Gives the subcommand rows in help order, from a static table built on the first call.
 */
#include "frontend/Command.h"

namespace frontend {

std::span<Command const* const> commands() {
  static Command const* const table[] = {
      &status_row, &item_row, &preview_row, &run_row, &restore_row,  &account_row,
      &login_row,  &pair_row, &device_row,  &key_row, &host_key_row, &webdav_root_row,
  };
  return table;
}

}  // namespace frontend
