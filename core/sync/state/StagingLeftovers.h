// Clearing what a killed or crashed pass left under way: the staging files and unfinished
// multipart uploads its staging record names, on local and remote sides. Nothing else is touched:
// a file named like a staging file that the record does not name is a user's.
#pragma once

#include "utilities/StagingRecord.h"

namespace KVO_Core {

// Removes every leftover the record names (a local staging file only when it is a regular file
// or a link) and settles the record with those that could not be removed yet (a side that is
// unreachable keeps its entries for a later pass).
void clear_staging_leftovers(Utilities::staging::Record& record);

}  // namespace KVO_Core
