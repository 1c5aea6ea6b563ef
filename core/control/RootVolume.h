// The file system that each local root of an item lies on, held against the one the item's status
// remembers from the last pass that reached the root. A drive taken out leaves its mount point
// behind as a bare folder of the disk below; a process that never saw the drive mounted cannot
// tell that folder from the drive by the mount table alone, and would fill the disk below or
// take the emptied folder for deleted files.
#pragma once

#include <string>

#include "core/control/ItemStatus.h"

namespace KVO_Core {

class SyncItem;

namespace root_volume {

// "<file system id> <mount root>" of the file system that holds the local path (or, where the
// path is not there, the nearest folder above it that is): the id the kernel gives the file
// system where it gives one (it stays with the file system across reboots), else its device
// number. Empty when it cannot be told.
std::wstring of(std::wstring const& path);

struct Check {
  // The volumes of the local roots now, for the status to keep once the pass ran.
  item_status::RootVolumes now;
  // Why a local side is not reachable; empty when both may be used.
  std::wstring refusal;
};

// Each local root of the item (remote sides are left to their servers): not reachable when its
// drive is known to be out, or when it lies on another file system than the one remembered.
// Reads the item's status file; changes nothing.
Check check(SyncItem const& item);

}  // namespace root_volume
}  // namespace KVO_Core
