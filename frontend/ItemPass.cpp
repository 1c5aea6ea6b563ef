#include "frontend/ItemPass.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/config/Config.h"
#include "core/control/SyncArbiter.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Interrupts.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::Synchronize;

// Destroys the controller this process made, however the wait ends.
struct ControllerScope {
  Synchronize* controller;
  ~ControllerScope() { Synchronize::destroy(controller); }
};

}  // namespace

PassOutcome run_item_pass(std::string const& name, KVO_Core::SyncType type,
                          Confirmation const& confirmation,
                          std::function<void(PassProgress const&)> const& progress) {
  KVO_Core::SyncItem const item = item_named(name);
  // The controller would pass over it without a word.
  if (std::string phone; Synchronize::device_item(item, phone)) fail("fe_pass_phone_item", {name});
  // Switched off is the person's word that it must not run, on request neither.
  if (!item.flags.enabled) fail("fe_pass_switched_off", {name});
  // Ctrl-C ends the pass the way the service ends one (copies cut short leave no staging file),
  // instead of killing the process in the middle of a copy.
  InterruptScope const interrupts;
  // The pass waits for the service's pass to end: without a word it would look hung.
  if (KVO_Core::SyncArbiter(KVO_Core::SyncRole::Foreground).other_side_active()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text("fe_pass_waits_for_service").c_str());
  }
  // The controller takes the item alone; the configuration in memory stays as read, so a write
  // during the pass (a refresh token the store rotated) keeps every item as the file has it.
  Synchronize* controller =
      Synchronize::create(type, nullptr, KVO_Core::SyncRole::Foreground, confirmation.given, "",
                          item.name, confirmation.deletions);
  if (!controller) fail("fe_pass_not_started", {name});
  ControllerScope const scope{controller};
  PassProgress seen;
  auto const look = [&] {
    KVO_Core::SyncMessage const message = controller->get_message();
    if (!message.text.empty() || !message.detail.empty()) {
      seen.text = message.text;
      seen.detail = message.detail;
    }
    seen.files = controller->handled_files();
    std::uint64_t const ended = controller->handled_bytes();
    // Copies running side by side take turns at the current file's count: it may fall back.
    seen.bytes = seen.ended ? ended : std::max(seen.bytes, ended + controller->copied_bytes());
    progress(seen);
  };
  while (!controller->finished()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (interrupts.interrupted()) Synchronize::stop();
    if (progress) look();
  }
  if (progress) {
    seen.ended = true;
    look();
  }
  PassOutcome outcome;
  outcome.plan = controller->plan();
  outcome.notes = controller->notes();
  outcome.unreachable = controller->unreachable_items();
  outcome.done = controller->files_done();
  outcome.status = controller->recorded_status(item.name);
  outcome.interrupted = interrupts.interrupted();
  return outcome;
}

}  // namespace frontend
