/*
 * Derives a moving item's MoveMode: only an item with delAftercopy and a non-SSH source probes the
 * source's filesystem, and it moves only when that filesystem is not read-only; otherwise both
 * flags stay false.
 */
#include "core/sync/common/MoveMode.h"

#include "core/config/VolumeName.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {

MoveMode move_mode(SyncItem const& item) {
  MoveMode mode;
  if (item.flags.delAftercopy && item.source() && item.source()->kind != SyncPath::Ssh) {
    mode.source_read_only = Utilities::FilesystemUtil::read_only_filesystem(
        Utilities::to_path(without_volume_spec(item.source()->path())));
    mode.moves = !mode.source_read_only;
  }
  return mode;
}

}  // namespace KVO_Core
