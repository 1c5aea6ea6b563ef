// One entry of the configuration file's "Syncitems" section: reading it into a SyncItem and
// writing a SyncItem back. All values are texts; booleans are true only for exactly "true".
#pragma once

#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/config/SyncItem.h"

namespace KVO_Core {

// Fills `item` from one "Syncitem" subtree; true when it was read completely. A missing required
// key, a value that is no text, a bad number, a flag other than "true" or "false", or a remote
// side whose account is neither configured nor a paired phone gives false after an Error line
// ("config_read_sync_settings", `where` and the reason, which also goes to `refusal`); `item` is
// then partly filled and to be dropped. Flags missing from "syncflags" take their defaults, with
// one Info line naming them and `where` (the item as the log names it).
bool interpret_sync_item(boost::property_tree::wptree const& entry, SyncItem& item,
                         std::wstring const& where = L"", std::wstring* refusal = nullptr);

// The parts of an entry; each throws at a bad number, a bad flag or a value that is no text.
// "compareitems" takes its keys "size", "time" and "content" and ignores others. Flags missing
// from "syncflags" take their defaults; the five that are always written are added to `missing`.
CompareItems get_compare_items(boost::property_tree::wptree const& section);
Exclusions get_exclusions(boost::property_tree::wptree const& section);
SyncFlags get_sync_flags(boost::property_tree::wptree const& section,
                         std::vector<std::wstring>& missing);

// Fills the empty `entry` with the item's keys in file order (a missing side is left out).
void write_sync_item(SyncItem const& item, boost::property_tree::wptree& entry);
// Fills the empty `section` with "size", "time", "content" and "timeToleranceSeconds".
void write_compare_items(SyncItem const& item, boost::property_tree::wptree& section);

}  // namespace KVO_Core
