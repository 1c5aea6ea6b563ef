// The entries only a target folder holds, visited after the source's entries of the pair.
#pragma once

#include <set>
#include <string>

#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

// Visits the files (and links in AsLink mode) that exist only in the target directory, for
// items that sync deletions or are two-way. With remembered_only, only entries the state
// remembers, unchanged since, are visited.
void sync_target_only_entries(PassContext& pass, std::wstring const& source_dir,
                              std::wstring const& target_dir,
                              std::set<std::wstring> const& source_names,
                              bool remembered_only = false);

}  // namespace KVO_Core
