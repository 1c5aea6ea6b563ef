// The keys the configuration reader knows at each section of the file, and the Warning for a key
// it does not know: such a key is ignored, so a misspelled or misplaced option would otherwise
// have no effect without a word.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace KVO_Core::known_keys {

enum class Section { File, Settings, Logging, Account, Device, Item, SyncFlags, CompareItems };

// Logs one Warning for each distinct key of `keys` that `section` does not know, naming `where`
// (e.g. "Sync item notes") and, when there is one, the key meant: the same key at another section
// of the item or of the sections ("belongs inside syncflags"), else a known key one or two edits
// away. True when it found such a key.
bool warn_unknown(std::vector<std::wstring> const& keys, Section section,
                  std::wstring const& where);
bool warn_unknown(boost::property_tree::wptree const& node, Section section,
                  std::wstring const& where);

// The same for a sync item's entry, its "syncflags" and its "compareitems"; `item` names the item
// in the texts of the inner sections.
bool warn_unknown_in_item(boost::property_tree::wptree const& entry, std::wstring const& where,
                          std::wstring const& item);

// The known key of `section` that `key` is written in another case of ("TwoWaySync" for
// "twoWaySync"); none for a key known as written and for any other key. Such a key is not read,
// and what it was meant to say would silently not hold: warn_unknown leaves it to the caller,
// who refuses what holds it.
std::optional<std::wstring> in_another_case(Section section, std::wstring const& key);
// One translated text for each member of `node` that is a key of `section` in another case,
// naming the key as written and the key it stands for.
std::vector<std::wstring> keys_in_another_case(boost::property_tree::wptree const& node,
                                               Section section);
// The same for a sync item's entry, its "syncflags" and its "compareitems" (whose texts name
// them, and `item`).
std::vector<std::wstring> keys_in_another_case_in_item(boost::property_tree::wptree const& entry,
                                                       std::wstring const& item);

// The members of `node` that `section` does not know, in their order, as the JSON text of an
// object; empty when there is none. The unknown members of an item's "syncflags" and
// "compareitems" (and of the file's "Settings" and "Logging") stand under those keys.
std::string unknown_members(boost::property_tree::wptree const& node, Section section);
// Appends the members that unknown_members gave to `node`; those under a key that `node` holds
// go into that member. Throws json_read::SyntaxError for a text that is no JSON object.
void put_back_unknown(boost::property_tree::wptree& node, std::string const& kept);

// The number of single-character insertions, deletions, replacements and swaps of neighbours
// that turn `a` into `b`, counted up to `limit` + 1.
std::size_t edit_distance(std::wstring const& a, std::wstring const& b, std::size_t limit);

}  // namespace KVO_Core::known_keys
