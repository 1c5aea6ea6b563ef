// The file system that each local root of an item lies on, held against the one the item's status
// remembers from the last pass that reached the root. A drive taken out leaves its mount point
// behind as a bare folder of the disk below; a process that never saw the drive mounted cannot
// tell that folder from the drive by the mount table alone, and would fill the disk below or
// take the emptied folder for deleted files.
#pragma once

#include <optional>
#include <string>

#include "core/control/ItemStatus.h"

namespace KVO_Core {

class SyncItem;

namespace root_volume {

// "<file system id> <mount root>" of the file system that holds the local path (or, where the
// path is not there, the nearest folder above it that is): "uuid:<UUID>" where the file system
// carries a UUID or volume serial (it stays with the file system under any device number, and
// tells apart two attached one after the other under one number), else the id the kernel gives
// it or its device number. Empty when it cannot be told. Volumes remembered in the kernel's form
// by earlier versions are still understood.
std::wstring of(std::wstring const& path);

struct Check {
  // The volumes of the local roots now, for the status to keep once the pass ran.
  item_status::RootVolumes now;
  // Why a local side is not reachable; empty when both may be used.
  std::wstring refusal;
  // That side's root.
  std::wstring refused_root;
};

// Each local root of the item (remote sides are left to their servers): not reachable when its
// drive is known to be out, when it lies in a folder that drives are mounted on (below /media,
// /run/media or /mnt) and no drive is mounted there, whatever is remembered, or when it lies on
// another file system than the one remembered. Reads the item's status file; changes nothing.
Check check(SyncItem const& item);
// The same against the item's status as item_status::recorded gave it.
Check check(SyncItem const& item, std::optional<item_status::ItemStatus> const& recorded);

// The volumes of the item's local roots now (empty for one whose drive is out), for a pass that
// ends to hold against those it began with: a drive that went or was swapped while it ran was not
// reached from start to end.
item_status::RootVolumes now(SyncItem const& item);

// A person's word that the item's local roots are where they belong now: the status remembers
// their present file systems, and the pairs remembered against the earlier ones are forgotten, so
// that the next pass is a first pass and nothing is deleted or overwritten because of them. The
// refusal (translated) when a root's drive is not mounted, or the root lies in a folder that
// drives are mounted on and no drive is mounted there; nothing is changed then.
std::optional<std::wstring> accept(SyncItem const& item);
// What accept would refuse; nothing is changed.
std::optional<std::wstring> accept_refusal(SyncItem const& item);
// The item's status remembers the volume of a local root: there is a drive to accept.
bool remembers_drives(SyncItem const& item);

}  // namespace root_volume
}  // namespace KVO_Core
