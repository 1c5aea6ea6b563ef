// How a moving item treats its source.
#pragma once

#include "core/config/SyncItem.h"

namespace KVO_Core {

// Whether a source at that path is left in place by a moving item (its volume is read-only)
// and whether its files are moved.
struct MoveMode {
  bool source_read_only = false;
  bool moves = false;
};
MoveMode move_mode(SyncItem const& item);

}  // namespace KVO_Core
