// The link counts of a pass and the link-mode warning, each given once per item while it lasts;
// the filters for link entries met in a walk.
#pragma once

#include <string>

#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

// Warns once per item about each kind of link counted in the pass; empties the tally.
void report_links(PassContext& pass);
void report_link_count(PassContext const& pass, LinkTally::Count const& count,
                       char const* message_id);
// Follow mode on a two-way or moving item, warned once while it lasts.
void report_mode_conflict(PassContext const& pass);
// True when the pass's filter leaves a link entry out; a remote link that the wildcard alone
// leaves out is asked whether it leads to a folder, which the wildcard does not apply to.
bool link_filtered(PassContext const& pass, std::wstring const& name, std::wstring const& path,
                   Place const& side, bool leads_to_dir);
// A local source link into a system area: counted and true.
bool system_link_skipped(PassContext& pass, std::wstring const& source);

}  // namespace KVO_Core
