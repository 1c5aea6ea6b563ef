// Whether the configuration file still holds an item, as a pass asks once it wrote the item's
// files.
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace

std::optional<std::vector<Config::EntrySides>> Config::entries_in(std::string const& bytes) {
  check_json_depth(std::string_view(bytes));
  ListForm form = ListForm::RepeatedKey;
  auto const entries =
      list_sections::list_entries(json_read::members(bytes), L"Syncitems", L"Syncitem", form);
  if (!entries) return std::nullopt;
  std::vector<EntrySides> sides;
  for (Member const& entry : *entries) {
    auto const tree = json_read::parse(entry.value);
    sides.push_back(
        {plain_text(tree, L"name"), plain_text(tree, L"source"), plain_text(tree, L"target")});
  }
  return sides;
}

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
  std::filesystem::path const file = Utilities::to_path(path);
  struct stat st {};
  // Gone or out of reach: nothing of the item may go on that.
  if (::stat(file.c_str(), &st) != 0) return false;
  FileStamp const stamp = file_stamp_of(st);
  std::int64_t const ctime_ns =
      static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  if (!entries_on_disk_ || entries_on_disk_->path != path || entries_on_disk_->stamp != stamp ||
      entries_on_disk_->ctime_ns != ctime_ns) {
    std::string bytes;
    try {
      bytes = Utilities::FilesystemUtil::read_file_bytes(file);
    } catch (std::exception const&) {
      return false;
    }
    EntriesOnDisk seen{path, stamp, ctime_ns, std::nullopt};
    try {
      seen.entries = entries_in(bytes);
    } catch (std::exception const&) {
      // Half written by an editor, perhaps: no answer until it changes again.
    }
    entries_on_disk_ = std::move(seen);
  }
  // A list the reader cannot take is no answer: nothing of the item may go on it.
  if (!entries_on_disk_->entries) return false;
  std::vector<EntrySides> const& entries = *entries_on_disk_->entries;
  return std::none_of(entries.begin(), entries.end(), [&](EntrySides const& entry) {
    return same_item(item, entry.name, entry.source, entry.target);
  });
}

}  // namespace KVO_Core
