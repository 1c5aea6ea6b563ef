// A symbolic link in the target where a file is to be written: found (a remote folder is read
// from its pair's listing, or listed once per job), replaced when the item syncs deletions, else
// reported and never written through.
#pragma once

#include <string>

#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

bool target_is_link(PassContext& pass, std::wstring const& target);
bool link_removed(PassContext& pass, std::wstring const& target);
// Whether a file may be written at the target path (a link there is replaced only when the
// item syncs deletions); false after reporting.
bool target_usable(PassContext& pass, std::wstring const& target);

}  // namespace KVO_Core
