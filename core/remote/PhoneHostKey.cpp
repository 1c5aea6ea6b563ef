#include "core/remote/PhoneHostKey.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "core/config/Config.h"
#include "core/config/ConfigLock.h"
#include "core/remote/HostKeyTrust.h"
#include "core/remote/PendingPhoneKeys.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

using Utilities::LogLevel;
using Utilities::util::string_to_wstring;

// A pass may wait this long for another writer; the key is kept beside the file meanwhile.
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

namespace {

// Where a key waits that the configuration file could not take yet.
std::filesystem::path pending_file(Config const& config) {
  return Utilities::to_path(config.config_path()).parent_path() / "phone-keys.pending";
}

// Holds the key for the phone's device and this pass's later connections.
void hold(Config& config, Device device, std::string const& device_id, std::string const& key) {
  if (std::optional<SshAccount> served = config.device_account(device_id)) {
    served->hostKey = key;
    config.set_device_account(*served);
  }
  device.sshHostKey = key;
  config.update_device(device);
}

}  // namespace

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
  bool const has_file = !config.config_path().empty();
  std::wstring const name = string_to_wstring(device->name);
  // A first key that still waits for the configuration file pins the phone all the same.
  if (std::optional<std::string> const pending =
          has_file ? pending_phone_keys::of(pending_file(config), *device) : std::nullopt) {
    if (!verify_pinned_host_key(session, *pending, host, device_id, way_out)) return false;
    hold(config, *device, device_id, *pending);
    if (saved(config)) pending_phone_keys::drop(pending_file(config), device_id);
    return true;
  }
  std::optional<std::string> const key = server_host_key(session);
  if (!key) {
    Utilities::log_at(LogLevel::Error, Utilities::translation::translate("host_key_not_readable") +
                                           string_to_wstring(host));
    return false;
  }
  hold(config, *device, device_id, *key);
  std::wstring const fingerprint = string_to_wstring(host_key_fingerprint(*key));
  if (saved(config)) {
    Utilities::log_at(LogLevel::Info, Utilities::translation::translate("phone_host_key_recorded",
                                                                        {name, fingerprint}));
    return true;
  }
  if (pending_phone_keys::keep(pending_file(config), *device, *key)) {
    Utilities::log_at(LogLevel::Info, Utilities::translation::translate("phone_host_key_recorded",
                                                                        {name, fingerprint}));
    Utilities::log_at(LogLevel::Warning, Utilities::translation::translate(
                                             "phone_host_key_not_saved",
                                             {name, Utilities::from_path(pending_file(config))}));
    return true;
  }
  // Trusted only once it lasts: a key held in memory alone would let a later reading of the file
  // trust another.
  hold(config, *device, device_id, "");
  Utilities::log_at(LogLevel::Error,
                    Utilities::translation::translate("phone_host_key_not_kept", {name}));
  return false;
}

}  // namespace KVO_Core
