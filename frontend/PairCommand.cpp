// pair [--timeout SECONDS]: opens a pairing window, shows the offer as text and QR code, serves
// the pairing on a device link of its own when the service runs none, and writes the phone
// that paired into the configuration, so that the service runs the link for it from then on.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/config/Config.h"
#include "core/devicelink/DeviceLink.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Interrupts.h"
#include "frontend/QrText.h"
#include "frontend/TimeText.h"

namespace frontend {

namespace {

using KVO_Core::DeviceLink;

// The link this process started, stopped however the command ends; a window still open then
// is closed, so that no token outlives the command that showed it.
struct LinkScope {
  DeviceLink& link;
  ~LinkScope() {
    link.pairing.end();
    link.stop();
  }
};

void show_offer(KVO_Core::PairingOffer const& offer) {
  std::string addresses;
  for (std::string const& address : offer.addresses)
    addresses += (addresses.empty() ? "" : ", ") + address;
  say("fe_pair_offer",
      {offer.name, addresses, std::to_string(offer.port), offer.fingerprint, offer.token,
       time_text(std::chrono::system_clock::from_time_t(offer.expires))});
  std::string const link = KVO_Core::qr_content(offer);
  std::printf("\n%s\n%s\n", qr_text(link).c_str(), link.c_str());
  say("fe_pair_waiting");
  std::fflush(stdout);
}

int pair_command(Arguments& args) {
  std::optional<std::chrono::seconds> const timeout = args.seconds("timeout");
  args.finish(0, 0);
  load_config(true);
  DeviceLink& link = DeviceLink::instance();
  std::filesystem::path const dir = DeviceLink::default_dir();
  std::filesystem::create_directories(dir);
  // Fails on the role lock when the service runs the link: the offer then names the service's
  // port and window, and its link serves the pairing.
  link.start(dir, DeviceLink::DEFAULT_PORT, DeviceLink::DEFAULT_PORT);
  // Every signal that ends the command closes the window on the way out: the service would
  // otherwise let a phone pair through it while nobody takes the pairing into Devices.
  InterruptScope const interrupts;
  LinkScope const scope{link};
  KVO_Core::PairingOffer offer = link.offer();
  if (offer.token.empty()) fail("fe_pair_no_window");
  if (offer.port == 0) fail("fe_pair_no_link");
  if (offer.fingerprint.empty()) fail("fe_pair_no_identity");
  // The window closes with the command, so a timeout before the window's own end is its end.
  if (timeout)
    offer.expires = std::min<std::int64_t>(offer.expires, std::time(nullptr) + timeout->count());
  show_offer(offer);

  auto const deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  // A pairing closes the window before its hand-over is written, so a closed window is taken
  // for a failure only once the hand-over has had a moment to come.
  std::optional<std::chrono::steady_clock::time_point> closed_at;
  while (!interrupts.interrupted()) {
    if (std::filesystem::exists(dir / "pairing.done")) {
      // The service may have written the file since it was read.
      ConfigEdit edit(true);
      // The hand-over stays until Devices is written: a refused write loses no phone, and the
      // next pair takes it.
      if (auto const device = link.take_paired([&edit] {
            edit.save();
            return true;
          })) {
        record("fe_pair_done", {device->name, device->id});
        return 0;
      }
    }
    if (!link.pairing.open()) {
      auto const now = std::chrono::steady_clock::now();
      if (!closed_at) closed_at = now;
      if (now - *closed_at >= std::chrono::seconds(5)) fail("fe_pair_window_closed");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      fail("fe_pair_timeout", {std::to_string(timeout->count())});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  fail("fe_pair_interrupted");
}

}  // namespace

Command const pair_row{"pair", "fe_pair_summary", "fe_pair_usage", pair_command, {"timeout"}};

}  // namespace frontend
