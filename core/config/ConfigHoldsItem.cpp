// Whether the configuration file still holds an item, as a pass asks once it wrote the item's
// files.
#include <algorithm>
#include <exception>

#include "core/config/Config.h"
#include "core/config/JsonDepth.h"
#include "core/config/JsonRead.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {
namespace {

using json_read::Member;

// The entries of "Syncitems" in any of its forms ([..], {"Syncitem": {..}, ..} or
// {"Syncitem": [..]}).
std::vector<Member> item_entries(Member const& section) {
  if (section.value.starts_with('[')) return section.entries;
  std::vector<Member> entries;
  for (Member const& member : section.entries) {
    if (member.value.starts_with('['))
      entries.insert(entries.end(), member.entries.begin(), member.entries.end());
    else
      entries.push_back(member);
  }
  return entries;
}

std::wstring text_of(boost::property_tree::wptree const& entry, wchar_t const* key) {
  auto const found = entry.find(key);
  return found == entry.not_found() || !found->second.empty() ? std::wstring()
                                                              : found->second.data();
}

std::wstring side_text(std::unique_ptr<SyncPath> const& side) {
  return side ? side->path() : std::wstring();
}

bool same_item(SyncItem const& item, std::wstring const& name, std::wstring const& source,
               std::wstring const& target) {
  return item.name == name && side_text(item.source()) == source &&
         side_text(item.target()) == target;
}

bool text_holds_item(std::string const& bytes, SyncItem const& item) {
  check_json_depth(std::string_view(bytes));
  for (Member const& section : json_read::members(bytes)) {
    if (section.key != L"Syncitems") continue;
    for (Member const& entry : item_entries(section)) {
      if (!entry.value.starts_with('{')) continue;
      auto const tree = json_read::parse(entry.value);
      if (same_item(item, text_of(tree, L"name"), text_of(tree, L"source"),
                    text_of(tree, L"target")))
        return true;
    }
  }
  return false;
}

}  // namespace

bool Config::file_lacks_item(SyncItem const& item) const {
  std::wstring const path = config_path();
  if (path.empty()) return false;
  std::lock_guard file_lock(file_mutex);
  if (!file_changed_on_disk()) {
    std::lock_guard lock(items_mutex);
    return std::none_of(items.begin(), items.end(), [&](SyncItem const& held) {
      return same_item(held, item.name, side_text(item.source()), side_text(item.target()));
    });
  }
  try {
    return !text_holds_item(Utilities::FilesystemUtil::read_file_bytes(Utilities::to_path(path)),
                            item);
  } catch (std::exception const&) {
    // Half written by an editor, perhaps: nothing of the item may go on that.
    return false;
  }
}

}  // namespace KVO_Core
