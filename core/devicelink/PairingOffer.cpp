// Pairing offers for a front end, the hand-over of a new pairing, and how the PC names itself.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>

#include "core/config/Config.h"
#include "core/devicelink/DeviceLink.h"
#include "core/devicelink/LinkFiles.h"
#include "utilities/Codecs.h"

namespace KVO_Core {

namespace {

// The page that hands the fragment to the phone's application; it must not change between builds.
constexpr char const PAIRING_ADDRESS[] = "https://pellimoravin.app/pair";

}  // namespace

std::string pc_name() { return host_name_or("PC"); }

std::vector<std::string> local_ipv4_addresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  // When the interface list cannot be read, the result is empty.
  if (::getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    // Skips interfaces that are down or loopback. An interface with several IPv4 entries
    // contributes each of them.
    if (!(entry->ifa_flags & IFF_RUNNING) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    std::array<char, INET_ADDRSTRLEN> text{};
    auto const* address = reinterpret_cast<sockaddr_in const*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text.data(), text.size()))
      addresses.emplace_back(text.data());
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string qr_content(PairingOffer const& offer) {
  std::string addresses;
  for (std::string const& address : offer.addresses) {
    if (!addresses.empty()) addresses += ",";
    addresses += address;
  }
  return std::string(PAIRING_ADDRESS) + "#v=1&n=" + Utilities::percent::encoded(offer.name) +
         "&a=" + addresses + "&p=" + std::to_string(offer.port) + "&f=" + offer.fingerprint +
         "&t=" + offer.token + "&e=" + std::to_string(offer.expires);
}

PairingOffer DeviceLink::offer() {
  PairingOffer result;
  result.name = pc_name();
  result.addresses = local_ipv4_addresses();
  // Uses this process's own port while it runs. Otherwise it uses the number another process
  // stored in devicelink.port, accepted only from 1 to 65535, and stays 0 failing both.
  if (running.load()) {
    result.port = port.load();
  } else if (hosted_elsewhere()) {
    int const stored = link_files::first_line_number(dir / "devicelink.port");
    if (stored > 0 && stored <= 65535) result.port = static_cast<std::uint16_t>(stored);
  }
  result.fingerprint = fingerprint();
  // An open window's token is reused; begin opens a new window only when there is no token.
  result.token = pairing.token();
  if (result.token.empty()) result.token = pairing.begin();
  result.expires = pairing.expires();
  return result;
}

std::optional<Device> DeviceLink::take_paired(std::function<bool()> const& saved) {
  // The mutex is held for the whole take, including the `saved` callback.
  std::lock_guard lock(mutex);
  if (dir.empty()) return std::nullopt;
  auto const lines = link_files::read_lines(dir / "pairing.done");
  // A hand-over that is absent or shorter than four lines gives nothing and stays in place. Its
  // lines fill the Device's first four fields in order.
  if (lines.size() < 4) return std::nullopt;
  std::error_code ec;
  Device device{lines[0], lines[1], lines[2], lines[3]};
  // A hand-over with an invalid id is removed, so it is not read again.
  if (!valid_device_id(device.id)) {
    std::filesystem::remove(dir / "pairing.done", ec);
    return std::nullopt;
  }
  Config& config = *Config::instance();
  // A phone already in the configuration is updated; otherwise it is added.
  if (config.find_device(device.id))
    config.update_device(device);
  else
    config.add(device, false);
  // The configuration in memory is already changed here. On false the file stays, so a later call
  // repeats the update.
  if (!saved()) return std::nullopt;
  std::filesystem::remove(dir / "pairing.done", ec);
  return device;
}

}  // namespace KVO_Core
