/*
 * Builds RemotePath values. parse_remote_path looks the account up from the text, remote_path_on
 * reuses an account already found, and same_account_path gives a second path of that account
 * without another lookup.
 */
#include "core/remote/RemotePath.h"

#include "core/config/RemotePaths.h"

namespace KVO_Core {

RemotePath parse_remote_path(std::wstring const& text) {
  return remote_path_on(get_account_from_path(text), text);
}

RemotePath remote_path_on(std::optional<SshAccount> const& account, std::wstring const& text) {
  return RemotePath{text, account, get_remote_path(text)};
}

std::optional<RemotePath> same_account_path(RemotePath const& of, std::wstring const& text) {
  if (text.empty()) return std::nullopt;
  return remote_path_on(of.account, text);
}

}  // namespace KVO_Core
