#include "core/control/Due.h"

namespace KVO_Core {

bool cycle_elapsed(SteadyTime last_sync, std::uint32_t cycle, SteadyTime now) {
  // Subtracting from the clock's minimum would overflow.
  if (last_sync == SteadyTime::min() || now < last_sync) return true;
  return now - last_sync >= std::chrono::seconds(cycle);
}

bool watched_item_due(std::optional<SteadyTime> last_change, SteadyTime last_sync, SteadyTime now) {
  if (last_change && now > *last_change &&
      now - *last_change > std::chrono::nanoseconds(1'999'999'999))
    return true;
  return cycle_elapsed(last_sync, WATCHED_LONGEST_PAUSE.count(), now);
}

std::chrono::seconds longest_pause(SyncItem const& item) {
  // A watcher watches local sides only; an item with none runs on its cycle.
  auto const local = [](std::unique_ptr<SyncPath> const& side) {
    return side && side->kind == SyncPath::Filesystem;
  };
  if (item.flags.watchChanges && (local(item.source()) || local(item.target())))
    return WATCHED_LONGEST_PAUSE;
  return std::chrono::seconds(item.sync_cycle);
}

}  // namespace KVO_Core
