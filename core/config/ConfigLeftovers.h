// What a read of the configuration file could not use, kept so that writing the file back does
// not silently drop it. Only the reading and writing of the file need it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/config/Config.h"

namespace KVO_Core {

// An entry the read skipped, written back verbatim after `after` written entries.
struct KeptEntry {
  std::size_t after;
  std::wstring key;
  boost::property_tree::wptree tree;
};

struct Config::Leftovers {
  std::optional<boost::property_tree::wptree> settings;
  Settings settings_read;  // what the read left in force beside a kept "Settings"
  std::optional<boost::property_tree::wptree> logging;
  std::vector<KeptEntry> accounts;
  std::vector<KeptEntry> devices;
  std::vector<KeptEntry> items;
  ListForm accounts_form = ListForm::RepeatedKey;
  ListForm devices_form = ListForm::RepeatedKey;
  ListForm items_form = ListForm::RepeatedKey;
  // Values and entries the read could not use, beside the items, in the order it met them.
  std::vector<RefusedPart> parts;
  // The top-level members and the keys of "Settings" and "Logging" that the reader does not know
  // (known_keys::unknown_members), written back where the write makes those sections anew.
  std::string unknown;
};

}  // namespace KVO_Core
