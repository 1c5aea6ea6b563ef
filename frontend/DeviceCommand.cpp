// device list [--json] / device remove ID / device forget-key ID: the paired phones of the
// configuration. Nothing secret belongs to a phone's entry, and list shows what tells phones
// apart: id, name, certificate fingerprint, and the fingerprint of its server's host key once a
// served pass recorded it.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/config/Config.h"
#include "core/remote/HostKeyTrust.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/JsonOut.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::Config;
using KVO_Core::Device;
using Utilities::util::wstring_to_string;

int device_list(Arguments& args) {
  bool const json = args.flag("json");
  args.finish(1, 1);
  // Before the first item there is no file: an empty list, no failure.
  load_config(true);
  std::vector<Device> const devices = Config::instance()->devices_snapshot();
  std::vector<KVO_Core::RefusedPart> const refused =
      refused_of(KVO_Core::RefusedPart::Kind::Device);
  if (json) {
    std::printf("[");
    for (std::size_t i = 0; i < devices.size(); ++i)
      std::printf("%s\n {\"id\": %s, \"name\": %s, \"fingerprint\": %s, \"hostKey\": %s}",
                  i ? "," : "", json_quoted(devices[i].id).c_str(),
                  json_quoted(devices[i].name).c_str(),
                  json_quoted(devices[i].certFingerprint).c_str(),
                  json_quoted(KVO_Core::host_key_fingerprint(devices[i].sshHostKey)).c_str());
    for (std::size_t i = 0; i < refused.size(); ++i)
      std::printf("%s\n {\"id\": %s, \"refused\": %s}", i || !devices.empty() ? "," : "",
                  json_quoted(wstring_to_string(refused[i].name)).c_str(),
                  json_quoted(wstring_to_string(refused[i].reason)).c_str());
    std::printf("%s]\n", devices.empty() && refused.empty() ? "" : "\n");
    return 0;
  }
  for (Device const& device : devices) {
    std::string const key = KVO_Core::host_key_fingerprint(device.sshHostKey);
    std::printf("%-32s  %-20s  %s%s%s\n", printable(device.id).c_str(),
                printable(device.name).c_str(), printable(device.certFingerprint).c_str(),
                key.empty() ? "" : "  ", printable(key).c_str());
  }
  print_refused(refused, 32, 2);
  if (devices.empty() && refused.empty()) say("fe_device_none");
  return 0;
}

int device_remove(Arguments& args) {
  args.finish(2, 2);
  load_config();
  ConfigEdit edit;
  std::string const id = args.positionals()[1];
  Config* config = Config::instance();
  std::optional<Device> const device = config->find_device(id);
  if (!device) fail("fe_unknown_device", {id});
  // An item with a side on the phone would be refused from the next reading on.
  if (auto const users = items_using(id); !users.empty())
    fail("fe_device_in_use", {device->name, id, item_names(users)});
  if (!config->remove_device(id)) fail("fe_unknown_device", {id});
  edit.save();
  record("fe_device_removed", {device->name, id});
  return 0;
}

// A phone whose server has a new key (its app installed anew) is refused until the recorded key
// goes: its next served pass then trusts and records the key it shows.
int forget_key(Arguments& args) {
  args.finish(2, 2);
  load_config();
  ConfigEdit edit;
  std::string const id = args.positionals()[1];
  Config* config = Config::instance();
  std::optional<Device> device = config->find_device(id);
  if (!device) fail("fe_unknown_device", {id});
  device->sshHostKey.clear();
  if (!config->update_device(*device)) fail("fe_unknown_device", {id});
  edit.save();
  record("fe_device_key_forgotten", {device->name, id});
  return 0;
}

int device_command(Arguments& args) {
  return run_verb(args,
                  {{"list", device_list}, {"remove", device_remove}, {"forget-key", forget_key}});
}

}  // namespace

Command const device_row{"device", "fe_device_summary", "fe_device_usage", device_command, {}};

}  // namespace frontend
