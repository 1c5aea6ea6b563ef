#include "core/remote/RemotePath.h"

#include "core/config/RemotePaths.h"

namespace KVO_Core {

RemotePath parse_remote_path(std::wstring const& text) {
  return remote_path_on(get_account_from_path(text), text);
}

RemotePath remote_path_on(std::optional<SshAccount> const& account, std::wstring const& text) {
  return RemotePath{text, account, get_remote_path(text)};
}

}  // namespace KVO_Core
