#include "core/cloud/oauth/TokenSave.h"

#include <chrono>
#include <optional>

#include "core/config/Config.h"
#include "core/config/ConfigLock.h"
#include "utilities/Paths.h"

namespace KVO_Core::oauth {

namespace {

// Before the end nothing else will save the token: worth a wait, but not one without end.
constexpr std::chrono::seconds EXIT_PATIENCE{10};

}  // namespace

SaveOutcome save_refresh_token(std::string const& name, std::string const& old_token,
                               std::string const& new_token, SaveTry how) {
  auto& config = *Config::instance();
  auto const path = config.config_path();
  // From the test for another's change to the rename, no other writer comes between.
  std::optional<ConfigLock> lock;
  if (!path.empty()) {
    lock.emplace(Utilities::to_path(path),
                 how == SaveTry::BeforeExit ? EXIT_PATIENCE : std::chrono::seconds(0));
    if (!lock->held()) return SaveOutcome::Deferred;
    if (config.file_changed_on_disk()) {
      if (how != SaveTry::BeforeExit) return SaveOutcome::Deferred;
      // Another writer's change goes into this write rather than being lost by it.
      if (!config.read(path)) return SaveOutcome::Failed;
    }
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
