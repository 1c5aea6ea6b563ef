// Clearing what a killed or crashed pass left under way: the staging files and unfinished
// multipart uploads its staging record names, on local and remote sides. Nothing else is touched:
// a file named like a staging file that the record does not name is a user's.
#pragma once

#include <string>
#include <vector>

#include "utilities/StagingRecord.h"

namespace KVO_Core {

class SyncItem;

// A place where an item's passes make staging files and uploads.
struct StagingRoot {
  std::wstring path;  // a local path, or "account:path" for a remote side
  bool remote = false;
  // The root may be one file: its own staging names lie beside it in its folder.
  bool file = false;
};

// The item's sides (local ones without the volume-name form) and the recycle bin's folder.
std::vector<StagingRoot> staging_roots(SyncItem const& item);

// Removes every leftover the record names (a local staging file only when it is a regular file
// or a link) and settles the record with those that could not be removed yet (a side that is
// unreachable keeps its entries for a later pass). An entry that lies outside `roots`, that is
// reached through a link below its root, or whose name is not one the service gives its staging
// files, is not the item's: it is dropped from the record with a Warning and nothing it names is
// touched.
void clear_staging_leftovers(Utilities::staging::Record& record,
                             std::vector<StagingRoot> const& roots);

}  // namespace KVO_Core
