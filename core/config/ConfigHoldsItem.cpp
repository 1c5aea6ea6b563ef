// Whether the configuration file still holds an item, as a pass asks once it wrote the item's
// files.
#include <algorithm>
#include <exception>

#include "core/config/Config.h"
#include "core/config/EntryTexts.h"
#include "core/config/JsonDepth.h"
#include "core/config/JsonRead.h"
#include "core/config/ListSections.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {
namespace {

using entry_texts::plain_text;
using json_read::Member;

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
  ListForm form = ListForm::RepeatedKey;
  auto const entries =
      list_sections::list_entries(json_read::members(bytes), L"Syncitems", L"Syncitem", form);
  // A list the reader cannot take is no answer: nothing of the item may go on it.
  if (!entries) return true;
  for (Member const& entry : *entries) {
    auto const tree = json_read::parse(entry.value);
    if (same_item(item, plain_text(tree, L"name"), plain_text(tree, L"source"),
                  plain_text(tree, L"target")))
      return true;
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
