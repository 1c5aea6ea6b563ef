#include "core/remote/PhoneHostKey.h"

#include <chrono>
#include <optional>

#include "core/config/Config.h"
#include "core/config/ConfigLock.h"
#include "core/remote/HostKeyTrust.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

using Utilities::LogLevel;
using Utilities::util::string_to_wstring;

// A pass may wait this long for another writer; the key holds in memory meanwhile anyway.
constexpr std::chrono::seconds SAVE_PATIENCE{5};

bool saved(Config& config) {
  std::wstring const path = config.config_path();
  if (path.empty()) return true;
  ConfigLock const lock(Utilities::to_path(path), SAVE_PATIENCE);
  // Another writer's change would be lost by this write: the service reads the file again, and
  // the next pass records the key into what it read.
  return lock.held() && !config.file_changed_on_disk() && config.write(path);
}

}  // namespace

bool is_paired_phone(std::string const& name) {
  Config const& config = *Config::instance();
  for (SshAccount const& configured : config.ssh_accounts_snapshot())
    if (configured.name() == name) return false;
  return config.device_account(name).has_value();
}

bool trust_phone_host_key(ssh_session session, std::string const& device_id,
                          std::string const& host, std::wstring* way_out) {
  Config& config = *Config::instance();
  std::optional<Device> device = config.find_device(device_id);
  if (!device) {
    // Unpaired meanwhile: there is no phone to trust the key for.
    Utilities::log_at(LogLevel::Error,
                      Utilities::translation::translate("host_key_verification_failed_for") +
                          string_to_wstring(host));
    return false;
  }
  if (!device->sshHostKey.empty())
    return verify_pinned_host_key(session, device->sshHostKey, host, device_id, way_out);
  std::optional<std::string> const key = server_host_key(session);
  if (!key) {
    Utilities::log_at(LogLevel::Error, Utilities::translation::translate("host_key_not_readable") +
                                           string_to_wstring(host));
    return false;
  }
  // This pass's later connections are held to it too.
  if (std::optional<SshAccount> served = config.device_account(device_id)) {
    served->hostKey = *key;
    config.set_device_account(*served);
  }
  device->sshHostKey = *key;
  config.update_device(*device);
  std::wstring const name = string_to_wstring(device->name);
  std::wstring const fingerprint = string_to_wstring(host_key_fingerprint(*key));
  Utilities::log_at(LogLevel::Info, Utilities::translation::translate("phone_host_key_recorded",
                                                                      {name, fingerprint}));
  if (!saved(config))
    Utilities::log_at(LogLevel::Warning,
                      Utilities::translation::translate("phone_host_key_not_saved", {name}));
  return true;
}

}  // namespace KVO_Core
