// Deletions of directory and tree items wait for the end of the pass, where the mass-deletion
// guard sees them as one batch; each is carried out only while its file is still as classified.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/sync/sides/Place.h"
#include "core/sync/state/SyncState.h"

namespace KVO_Core {

// Puts the deletion off to the end of the pass with the time its file was classified by.
void defer_deletion(SyncState& state, PendingDeletion deletion,
                    std::filesystem::file_time_type classified);

// Whether a deletion put off in this pass is still due: its file on `side` still has the size
// and time it was classified by, or is gone. A changed one is kept with an Info line, and its
// pair is met again next pass; so is one whose drive is no longer mounted. A link's deletion is
// always due.
bool deletion_due(SyncState const& state, PendingDeletion const& deletion, Place const& side);

// The mass-deletion rule alone: at least 10 deletions that are more than half of the total.
bool mass_deletion(std::uint64_t pending, std::uint64_t total);

}  // namespace KVO_Core
