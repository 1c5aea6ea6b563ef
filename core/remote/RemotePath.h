// A remote path as the remote operations take it: parsed once where it enters them and handed
// down, so that no backend looks its account up again.
#pragma once

#include <optional>
#include <string>

#include "core/config/Accounts.h"

namespace KVO_Core {

struct RemotePath {
  // As written ("account:/path"): the text of log lines and reports.
  std::wstring text;
  // None when the text names no account that exists (as get_account_from_path).
  std::optional<SshAccount> account;
  // The text after the first colon, in UTF-8 (as get_remote_path).
  std::string path;
};

// Looks the account up.
RemotePath parse_remote_path(std::wstring const& text);
// With the account already looked up for the text's account name.
RemotePath remote_path_on(std::optional<SshAccount> const& account, std::wstring const& text);
// A second path of an operation, of the same account as `of` (the name an old file is kept as):
// its account is not looked up again. None for an empty text.
std::optional<RemotePath> same_account_path(RemotePath const& of, std::wstring const& text);

}  // namespace KVO_Core
