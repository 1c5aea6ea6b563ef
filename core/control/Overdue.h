// Whether a running service has let an item's passes lapse: its last pass lies several of its
// pauses behind, counted only while its window allows it to run. A service halted, or stuck on
// a dead mount or a lock, leaves its items overdue while it still looks alive.
#pragma once

#include <chrono>

#include "core/config/SyncItem.h"
#include "core/control/ItemStatus.h"

namespace KVO_Core {

// Past due by more than this many of its longest pauses (longest_pause, Due.h)...
inline constexpr int OVERDUE_PAUSES = 3;
// ...and by more than this: the status file's last pass lags up to a minute behind the real one
// while nothing changes, and a pass takes its time.
inline constexpr std::chrono::seconds OVERDUE_LEAST{120};

// True when the item is enabled, not bound to a phone (it runs when the phone asks), has a
// status, and the time its window allowed since its last pass plus its longest pause exceeds
// both bounds above. A clock behind the last pass is never overdue.
bool overdue(SyncItem const& item, item_status::ItemStatus const& status,
             item_status::TimePoint now);

}  // namespace KVO_Core
