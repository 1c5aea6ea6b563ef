// The right of a pass to write an item's files beside the configuration (state, settled pairs,
// status): it holds the configuration's lock once it found the item still in the file with the
// same name and sides. A command removes or renames an item under the same lock, so the pass's
// files are then either written before the command takes them, or not at all.
#pragma once

#include <optional>

#include "core/config/ConfigLock.h"
#include "core/config/SyncItem.h"

namespace KVO_Core {

class ItemFilesClaim {
 public:
  // Waits for the configuration's lock as a write of the file does; when it does not come, the
  // claim is refused with a Warning that names the item and the lock.
  explicit ItemFilesClaim(SyncItem const& item);
  ItemFilesClaim(ItemFilesClaim const&) = delete;
  ItemFilesClaim& operator=(ItemFilesClaim const&) = delete;

  // The item's files may be written while the claim lives.
  bool granted() const { return granted_; }

 private:
  std::optional<ConfigLock> lock_;
  bool granted_ = false;
};

}  // namespace KVO_Core
