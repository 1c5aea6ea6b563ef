// The end of a pass: the mass-deletion guard over the deletions put off during the walk, then
// the deletions in queue order, then the emptied directories, then the link warnings.
#pragma once

#include <string>
#include <vector>

#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

// Applies the mass-deletion rule to the pass's pending deletions that a confirmation does not
// cover, with its once-per-item report; true when those are refused (a dry run refuses as its
// pass would).
bool deletions_refused(PassContext const& pass, std::vector<PendingDeletion> const& deletions);
// Takes both queues from the state and carries them out in order unless the guard refuses
// them or a stop is requested; a confirmed pass carries out only the confirmed deletions.
void carry_out_deferred(PassContext& pass);
// Removes an emptied directory (rmdir only); a missing or non-empty one is left silently.
void remove_dir_if_empty(PassContext const& pass, std::wstring const& path, Place const& side);
// The end of a walk: the deferred work, the link counts, the link-mode warning.
void finish_pass(PassContext& pass);

}  // namespace KVO_Core
