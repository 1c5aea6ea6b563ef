// The stamps of a file pair read equal, as an item's settled pairs keep them in memory and on
// disk.
#pragma once

#include <cstdint>

#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

struct SettledStamps {
  Utilities::FilesystemUtil::ChangeStamp source;
  Utilities::FilesystemUtil::ChangeStamp target;
  std::int64_t read_at = 0;  // Unix seconds of the reading that found the pair equal
};

}  // namespace KVO_Core
