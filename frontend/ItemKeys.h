// The keys of a sync item as the configuration file names them, and an item's entry edited key
// by key: what `item add`, `item set` and `item show` share. The entry is checked afterwards by
// the same reader the service uses, so nothing here judges a value.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/config/SyncItem.h"

namespace frontend::item_keys {

using Tree = boost::property_tree::wptree;

// Where a key lives in the entry.
enum class Place { Item, SyncFlags, CompareItems, Exclusions };

struct Key {
  char const* name;
  Place place;
};

// Every key, in the order `show` prints them.
std::span<Key const> keys();
// The key of that name; null when there is none.
Key const* key_named(std::string_view name);
// The names of all keys, separated by ", ".
std::string names();

// Sets the key's value in `entry`. "exclusions" appends a pattern: `clear_exclusions` first.
void put(Tree& entry, Key const& key, std::string const& value);
void clear_exclusions(Tree& entry);

// The item as the file would hold it.
Tree entry_of(KVO_Core::SyncItem const& item);
// The entry's values as KEY, VALUE pairs in key order, one pair per exclusion pattern.
std::vector<std::pair<std::string, std::string>> values(Tree const& entry);

}  // namespace frontend::item_keys
