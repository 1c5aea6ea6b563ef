// The backend that serves one account, held by value: the account's web store over the account,
// or the one backend of the SFTP servers (also for an unknown account, whose operations fail
// there with a logged line).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/config/Accounts.h"
#include "core/remote/RemoteBackend.h"
#include "core/remote/RemotePath.h"
#include "core/remote/WebStoreBackend.h"

namespace KVO_Core {

class AccountBackend {
 public:
  // `web_account`: the account when a web store serves it; none for SFTP and unknown accounts.
  explicit AccountBackend(std::optional<SshAccount> web_account) {
    if (web_account) web_.emplace(std::move(*web_account));
  }

  RemoteBackend const& operator*() const {
    if (web_) return *web_;
    return sftp_servers();
  }
  RemoteBackend const* operator->() const { return &**this; }

 private:
  std::optional<web_store::WebStoreBackend> web_;
};

// The backend that serves the path's account, chosen once per call.
AccountBackend backend_of(RemotePath const& path);

}  // namespace KVO_Core
