// The first host keys of paired phones that could not be written into the configuration file yet
// (another program held it or changed it): kept durably in "phone-keys.pending" beside it, so that
// until the key stands in the configuration no other key of that phone is trusted, whatever the
// service reads meanwhile or after a restart. An entry holds for the device of that id paired with
// the same certificate: a phone paired anew starts afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/config/Accounts.h"

namespace KVO_Core::pending_phone_keys {

// The key kept for the device, if any.
std::optional<std::string> of(std::filesystem::path const& file, Device const& device);
// Keeps `key` for the device in place of what was kept for its id; false when the file could not
// be written durably.
bool keep(std::filesystem::path const& file, Device const& device, std::string const& key);
// Drops what was kept for the id (the key stands in the configuration now).
void drop(std::filesystem::path const& file, std::string const& id);

}  // namespace KVO_Core::pending_phone_keys
