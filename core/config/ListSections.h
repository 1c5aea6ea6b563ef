// The configuration file's list sections ("SshAccounts", "Devices", "Syncitems") in the three
// forms a file may hold them: their entries found for reading one at a time, and written back in
// the form that was read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "core/config/Config.h"
#include "core/config/ConfigLeftovers.h"
#include "core/config/JsonRead.h"
#include "utilities/Json.h"

namespace KVO_Core::list_sections {

// The sections whose entries are parsed one at a time: the tree of 10,000 items alone would
// take more than 100 MiB.
bool is_list_section(std::wstring const& key);

// The entries of the list section `key` in any of its three forms, and the form; none (after an
// Error line) when the section holds a plain value other than "", which would leave every entry
// out unseen.
std::optional<std::vector<json_read::Member>> list_entries(
    std::vector<json_read::Member> const& top, wchar_t const* key, wchar_t const* entry_key,
    ListForm& form);

// Writes the list section `key`: the written entries with the kept ones back in their places, in
// the form of the file read, so that a user's list stays a list. Each entry's tree is made only
// when it is written. An empty keyed list is written as "": an empty "Syncitem" would read as an
// item without a name.
template <typename T, typename Write>
void put_section(Utilities::json::NodeWriter& root, wchar_t const* key, wchar_t const* entry_key,
                 std::vector<T> const& list, std::vector<KeptEntry> const& kept, Write write_one,
                 ListForm form) {
  bool const empty = list.empty() && kept.empty();
  bool const array = form == ListForm::Array ||
                     (list.empty() && std::all_of(kept.begin(), kept.end(), [](auto const& entry) {
                        return entry.key.empty();
                      }));
  auto outer = root.add_node(key, array && form != ListForm::KeyedArray);
  std::optional<Utilities::json::NodeWriter> inner;
  if (form == ListForm::KeyedArray && !empty) inner.emplace(outer.add_node(entry_key, true));
  auto& section = inner ? *inner : outer;
  std::size_t next_kept = 0;
  auto put_kept_up_to = [&](std::size_t written) {
    while (next_kept < kept.size() && kept[next_kept].after <= written) {
      section.add(kept[next_kept].key, kept[next_kept].tree);
      ++next_kept;
    }
  };
  for (std::size_t i = 0; i < list.size(); ++i) {
    put_kept_up_to(i);
    boost::property_tree::wptree entry;
    write_one(list[i], entry);
    section.add(entry_key, entry);
  }
  put_kept_up_to(static_cast<std::size_t>(-1));
  if (inner) inner->close();
  outer.close();
}

}  // namespace KVO_Core::list_sections
