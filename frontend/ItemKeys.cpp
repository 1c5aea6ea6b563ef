/*
 * Maps the named keys of a sync item onto the tree that the service's item reader and writer use.
 * A fixed table gives each key its place: item keys sit on the entry itself, and the others sit in
 * a syncflags, compareitems or exclusions section, made on first use. entry_of builds an entry
 * through the service's writer. put and clear_exclusions edit that entry. values reads the given
 * keys back as UTF-8 pairs in table order.
 */
#include "frontend/ItemKeys.h"

#include <algorithm>

#include "core/config/KnownKeys.h"
#include "core/config/SyncItemsSection.h"
#include "utilities/Util.h"

namespace frontend::item_keys {

namespace {

using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// clang-format off
constexpr Key KEYS[] = {
    {"name", Place::Item},                     {"type", Place::Item},
    {"source", Place::Item},                   {"sourceType", Place::Item},
    {"target", Place::Item},                   {"targetType", Place::Item},
    {"wildcard", Place::Item},                 {"SyncCycle", Place::Item},
    {"exclusions", Place::Exclusions},
    {"enabled", Place::SyncFlags},             {"twoWaySync", Place::SyncFlags},
    {"delAftercopy", Place::SyncFlags},        {"copyWhenTargetNewer", Place::SyncFlags},
    {"syncDeletions", Place::SyncFlags},       {"fatherSonPrinciple", Place::SyncFlags},
    {"maxGenerations", Place::SyncFlags},      {"encryptTarget", Place::SyncFlags},
    {"syncEmptyFiles", Place::SyncFlags},      {"maxFileMB", Place::SyncFlags},
    {"trackMoves", Place::SyncFlags},          {"conflictCopies", Place::SyncFlags},
    {"warnIfUnreachable", Place::SyncFlags},   {"watchChanges", Place::SyncFlags},
    {"backupProof", Place::SyncFlags},         {"symlinks", Place::SyncFlags},
    {"scheduleLimited", Place::SyncFlags},     {"scheduleFrom", Place::SyncFlags},
    {"scheduleUntil", Place::SyncFlags},       {"scheduleDays", Place::SyncFlags},
    {"size", Place::CompareItems},             {"time", Place::CompareItems},
    {"content", Place::CompareItems},          {"timeToleranceSeconds", Place::CompareItems},
};
// clang-format on

wchar_t const* section_of(Place place) {
  // Item keys have no section of their own; the nullptr tells callers to work on the entry itself.
  switch (place) {
    case Place::SyncFlags:
      return L"syncflags";
    case Place::CompareItems:
      return L"compareitems";
    case Place::Exclusions:
      return L"exclusions";
    case Place::Item:
      break;
  }
  return nullptr;
}

// The entry's section for the key's place (the entry itself for an item key), made when missing.
Tree& section(Tree& entry, Place place) {
  wchar_t const* name = section_of(place);
  if (!name) return entry;
  auto found = entry.find(name);
  // A missing section is appended after the entry's existing children and returned empty.
  if (found == entry.not_found()) return entry.push_back({name, Tree()})->second;
  return found->second;
}

}  // namespace

std::span<Key const> keys() { return KEYS; }

// The match is exact and case-sensitive; an unknown name gives nullptr, which apply_pairs turns
// into a usage error.
Key const* key_named(std::string_view name) {
  auto const found = std::find_if(std::begin(KEYS), std::end(KEYS),
                                  [&](Key const& key) { return name == key.name; });
  return found == std::end(KEYS) ? nullptr : found;
}

std::string names() {
  std::string all;
  // Table order with comma separators, so the list begins "name, type, source, ...".
  for (Key const& key : KEYS) all += (all.empty() ? "" : ", ") + std::string(key.name);
  return all;
}

void put(Tree& entry, Key const& key, std::string const& value) {
  Tree& where = section(entry, key.place);
  std::wstring const text = string_to_wstring(value);
  // Each exclusion is an unnamed child, so repeated puts add patterns instead of replacing one;
  // clear_exclusions empties the list first.
  if (key.place == Place::Exclusions) {
    where.push_back({L"", Tree(text)});
    return;
  }
  std::wstring const name = string_to_wstring(key.name);
  // The key written in another case is the one the person meant: it goes, or the entry stays
  // refused for it.
  KVO_Core::known_keys::Section const read_as =
      key.place == Place::SyncFlags      ? KVO_Core::known_keys::Section::SyncFlags
      : key.place == Place::CompareItems ? KVO_Core::known_keys::Section::CompareItems
                                         : KVO_Core::known_keys::Section::Item;
  // Children that the reader would take for this key under another case are dropped, so the value
  // ends up held under the exact name alone.
  for (auto it = where.begin(); it != where.end();)
    it = KVO_Core::known_keys::in_another_case(read_as, it->first) == name ? where.erase(it)
                                                                           : std::next(it);
  // An existing exact key keeps its position and gets the new value; otherwise the key is
  // appended.
  auto found = where.find(name);
  if (found == where.not_found()) {
    where.push_back({name, Tree(text)});
  } else {
    found->second = Tree(text);
  }
}

// section creates a missing exclusions section before it is emptied.
void clear_exclusions(Tree& entry) { section(entry, Place::Exclusions).clear(); }

Tree entry_of(KVO_Core::SyncItem const& item) {
  Tree entry;
  // The service's own writer gives the tree the layout that put, values and the reader expect.
  KVO_Core::write_sync_item(item, entry);
  return entry;
}

std::vector<std::pair<std::string, std::string>> values(Tree const& entry) {
  std::vector<std::pair<std::string, std::string>> result;
  // Keys the entry lacks are skipped, so check_choice and value_in see only what was given.
  for (Key const& key : KEYS) {
    Tree const* where = &entry;
    if (wchar_t const* name = section_of(key.place)) {
      auto found = entry.find(name);
      if (found == entry.not_found()) continue;
      where = &found->second;
    }
    if (key.place == Place::Exclusions) {
      // Each child's data is one pattern; the child names are not used.
      for (auto const& [unused, pattern] : *where)
        result.emplace_back(key.name, wstring_to_string(pattern.data()));
      continue;
    }
    // Only the exact spelling is found, so a key written in another case is not reported here.
    auto found = where->find(string_to_wstring(key.name));
    if (found != where->not_found())
      result.emplace_back(key.name, wstring_to_string(found->second.data()));
  }
  return result;
}

}  // namespace frontend::item_keys
