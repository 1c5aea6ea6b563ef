// What becomes of the files kept for an item name (state, settled pairs, staging record, status)
// when the item goes or takes another name, and of those an earlier version named otherwise.
// Nothing here touches the files of another name.
#pragma once

#include <string>
#include <vector>

namespace KVO_Core {

class SyncItem;

// Removes the name's state, settled pairs and status files; a missing file and every other error
// are ignored. The staging record stays: it names leftovers in the item's sides.
void remove_item_files(std::wstring const& item_name);

// Removes the name's state and settled pairs files (errors ignored, as above): the next pass of
// the item is a first pass. Its status and staging record stay.
void forget_remembered_pairs(std::wstring const& item_name);

// Moves every file of `from` to the name's files of `to`, over any that stand there (a name no
// item has keeps none worth more). A file that cannot be moved is named in an Error line.
void move_item_files(std::wstring const& from, std::wstring const& to);

// Once a pass wrote the item's files: when the configuration file no longer holds the item (a
// command removed or renamed it meanwhile), they are removed again. A command removes or moves
// them after its write of the file too, so whichever comes last, no files of a gone item stay.
void remove_files_of_gone_item(SyncItem const& item);

// The configuration's item names (usable and refused entries, in any order): each name whose
// files earlier versions kept under a stem that no other of these names had takes those files
// under its own stem, unless it has such a file already. A stem that two names shared is
// neither's and stays as it is.
void adopt_earlier_item_files(std::vector<std::wstring> const& names);

}  // namespace KVO_Core
