#include "core/cloud/oauth/TokenSave.h"

#include <chrono>
#include <optional>

#include "core/config/Config.h"
#include "core/config/ConfigLock.h"
#include "utilities/Paths.h"

namespace KVO_Core::oauth {

namespace {

// The token cache's lock is held meanwhile: other accounts' requests wait no longer than this.
constexpr std::chrono::seconds LOCK_PATIENCE{5};

}  // namespace

SaveOutcome save_refresh_token(std::string const& name, std::string const& old_token,
                               std::string const& new_token) {
  auto& config = *Config::instance();
  auto const path = config.config_path();
  // From the test for another's change to the rename, no other writer comes between.
  std::optional<ConfigLock> lock;
  if (!path.empty()) {
    lock.emplace(Utilities::to_path(path), LOCK_PATIENCE);
    if (!lock->held()) return SaveOutcome::Deferred;
    if (config.file_changed_on_disk()) return SaveOutcome::Deferred;
  }
  bool const changed = config.update_ssh_account_by_name(name, [&](SshAccount& account) {
    if (account.password() != old_token && account.password() != new_token) return false;
    account.set_password(new_token);
    return true;
  });
  if (!changed) return SaveOutcome::NotApplicable;
  if (path.empty() || config.write(path)) return SaveOutcome::Saved;
  // A program that writes without the lock (an editor) changed it since the test above.
  return config.file_changed_on_disk() ? SaveOutcome::Deferred : SaveOutcome::Failed;
}

}  // namespace KVO_Core::oauth
