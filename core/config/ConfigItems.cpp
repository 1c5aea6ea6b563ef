// The registry of sync items.
#include <algorithm>

#include "core/config/Config.h"
#include "core/config/ConfigLeftovers.h"
#include "core/config/ItemFileMoves.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

using Utilities::LogLevel;

}  // namespace

// Callers hold items_mutex while it runs, so the count it logs is the one the bounds check saw.
void Config::log_bad_index(std::size_t index, std::size_t count) const {
  Utilities::log_at(LogLevel::Error,
                    Utilities::translation::translate(
                        "config_index_invalid", {std::to_wstring(index), std::to_wstring(count)}));
}

// Returns a copy taken under the lock, so the caller can walk it while other threads change the
// registry.
std::vector<SyncItem> Config::syncitems() const {
  std::lock_guard lock(items_mutex);
  return items;
}

std::optional<SyncItem> Config::item(std::size_t index) const {
  std::lock_guard lock(items_mutex);
  if (index >= items.size()) {
    log_bad_index(index, items.size());
    return std::nullopt;
  }
  return items[index];
}

// With `loading` set the configuration is left unmarked; every other add marks it modified so the
// change gets written.
void Config::add(SyncItem const& item, bool loading) {
  std::lock_guard lock(items_mutex);
  items.push_back(item);
  if (!loading) set_modified();
}

bool Config::set(std::size_t index, SyncItem const& item) {
  std::lock_guard lock(items_mutex);
  if (index >= items.size()) {
    log_bad_index(index, items.size());
    return false;
  }
  items[index] = item;
  set_modified();
  return true;
}

// The caller holds items_mutex and has checked the index; the name's files go before the entry,
// while items[index] still names them.
void Config::erase_item_locked(std::size_t index) {
  remove_item_files(items[index].name);
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(index));
  set_modified();
}

bool Config::remove(std::size_t index) {
  std::lock_guard lock(items_mutex);
  if (index >= items.size()) {
    log_bad_index(index, items.size());
    return false;
  }
  erase_item_locked(index);
  return true;
}

// Only the first item of the name goes; false when none has it, with nothing marked modified.
bool Config::erase_by_name(std::wstring const& name) {
  std::lock_guard lock(items_mutex);
  auto found = std::find_if(items.begin(), items.end(),
                            [&](SyncItem const& item) { return item.name == name; });
  if (found == items.end()) return false;
  erase_item_locked(static_cast<std::size_t>(found - items.begin()));
  return true;
}

// A missing side compares as the empty path, so an empty `path` finds the first item lacking that
// side.
std::optional<SyncItem> Config::find(std::wstring const& path, bool source) const {
  std::lock_guard lock(items_mutex);
  for (auto const& item : items) {
    auto const& side = source ? item.source() : item.target();
    if ((side ? side->path() : std::wstring{}) == path) return item;
  }
  return std::nullopt;
}

// The caller holds items_mutex; refused entries are not looked at.
bool Config::usable_locked(std::wstring const& name) const {
  return std::any_of(items.begin(), items.end(),
                     [&](SyncItem const& item) { return item.name == name; });
}

std::optional<SyncItem> Config::find_by_name(std::wstring const& name) const {
  std::lock_guard lock(items_mutex);
  for (auto const& item : items) {
    if (item.name == name) return item;
  }
  return std::nullopt;
}

bool Config::update_by_name(std::wstring const& name, SyncItem const& item) {
  std::lock_guard lock(items_mutex);
  for (auto& held : items) {
    if (held.name != name) continue;
    held = item;
    set_modified();
    return true;
  }
  return false;
}

// Unlike the edits above, this and record_last_run leave the configuration unmarked, and touch
// only the first item of the name.
void Config::refresh_last_sync(std::wstring const& name) {
  std::lock_guard lock(items_mutex);
  for (auto& held : items) {
    if (held.name == name) {
      held.set_last_sync();
      return;
    }
  }
}

void Config::record_last_run(std::wstring const& name, LastRun const& run) {
  std::lock_guard lock(items_mutex);
  for (auto& held : items) {
    if (held.name == name) {
      held.last_run = run;
      return;
    }
  }
}

// True when at least one item's reference changed; only then is the configuration marked modified.
bool Config::update_ssh_account_references(std::string const& old_name, SshAccount const& account) {
  std::lock_guard lock(items_mutex);
  bool changed = false;
  for (auto& held : items) {
    if (held.rename_ssh_account_reference(old_name, account)) changed = true;
  }
  if (changed) set_modified();
  return changed;
}

bool Config::ssh_account_referenced_by_any_item(std::string const& account_name) const {
  std::lock_guard lock(items_mutex);
  return std::any_of(items.begin(), items.end(), [&](SyncItem const& item) {
    return item.references_ssh_account(account_name);
  });
}

void Config::refuse(RefusedItem const& item) {
  std::lock_guard lock(items_mutex);
  refused.push_back(item);
}

// Called with items_mutex held, as usable_locked needs. Example: a refused "A" beside a usable "A"
// gives own_status_file false; an empty name always gives false.
RefusedItem Config::refused_copy(RefusedItem const& item) const {
  RefusedItem copy = item;
  // A usable item of the same name keeps its status file to itself.
  copy.own_status_file = !item.name.empty() && !usable_locked(item.name);
  return copy;
}

std::vector<RefusedItem> Config::refused_items() const {
  std::lock_guard lock(items_mutex);
  std::vector<RefusedItem> result;
  for (auto const& item : refused) result.push_back(refused_copy(item));
  return result;
}

// `nth` counts the refused entries of the name in file order, 0 being the first.
std::optional<RefusedItem> Config::find_refused(std::wstring const& name, std::size_t nth) const {
  std::lock_guard lock(items_mutex);
  auto const index = refused_index_locked(name, nth);
  if (!index) return std::nullopt;
  return refused_copy(refused[*index]);
}

std::size_t Config::refused_named(std::wstring const& name) const {
  std::lock_guard lock(items_mutex);
  return static_cast<std::size_t>(std::count_if(
      refused.begin(), refused.end(), [&](RefusedItem const& item) { return item.name == name; }));
}

std::optional<std::size_t> Config::refused_index_locked(std::wstring const& name,
                                                        std::size_t nth) const {
  if (name.empty()) return std::nullopt;
  // `nth` drops only on a name match, as && skips it otherwise. Example: names [A, B, A], A with
  // nth 1: index 0 turns nth to 0, index 2 then returns 2.
  for (std::size_t i = 0; i < refused.size(); ++i)
    if (refused[i].name == name && nth-- == 0) return i;
  return std::nullopt;
}

// The reading keeps the refusals and their entries' texts side by side, in file order.
void Config::drop_refused_locked(std::size_t index) {
  // Erasing the same index from both lists keeps refused[i] beside leftovers->items[i]; callers
  // check the index against leftovers->items first.
  refused.erase(refused.begin() + static_cast<std::ptrdiff_t>(index));
  leftovers->items.erase(leftovers->items.begin() + static_cast<std::ptrdiff_t>(index));
}

std::optional<boost::property_tree::wptree> Config::refused_entry(std::wstring const& name,
                                                                  std::size_t nth) const {
  // file_mutex comes before items_mutex here, in mend_refused and erase_refused, the same order
  // file_lacks_item takes them.
  std::lock_guard file_lock(file_mutex);
  std::lock_guard lock(items_mutex);
  auto const index = refused_index_locked(name, nth);
  if (!index || *index >= leftovers->items.size()) return std::nullopt;
  return leftovers->items[*index].tree;
}

bool Config::mend_refused(std::wstring const& name, SyncItem const& item, std::size_t nth) {
  std::lock_guard file_lock(file_mutex);
  std::lock_guard lock(items_mutex);
  auto const index = refused_index_locked(name, nth);
  if (!index || *index >= leftovers->items.size()) return false;
  // A position past the usable items is clamped: position 5 with 3 items inserts at the end, index
  // 3.
  std::size_t const place = std::min(refused[*index].position, items.size());
  // The entries kept after it in the file stay after it, now behind one more written item.
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // Example: two refused entries at position 2, mending the first puts place at 2; the second is
    // at 2 with a later index, so it moves to 3, and its kept text comes one written entry later.
    bool const behind = refused[i].position > place || (refused[i].position == place && i > *index);
    if (!behind) continue;
    ++refused[i].position;
    ++leftovers->items[i].after;
  }
  // The shifts above compare indices into the lists as they stand before this erase, so they must
  // come first.
  drop_refused_locked(*index);
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(place), item);
  set_modified();
  return true;
}

bool Config::erase_refused(std::wstring const& name, std::size_t nth) {
  std::lock_guard file_lock(file_mutex);
  std::lock_guard lock(items_mutex);
  auto const index = refused_index_locked(name, nth);
  if (!index || *index >= leftovers->items.size()) return false;
  drop_refused_locked(*index);
  // Another entry of the name may be the one whose passes these files remember.
  if (!usable_locked(name) && !refused_index_locked(name, 0)) remove_item_files(name);
  set_modified();
  return true;
}

// Static: looks at the one instance; false when none exists, it is not loaded, or it holds no
// usable item.
bool Config::sync_possible() {
  Config* config = nullptr;
  {
    std::lock_guard lock(instance_mutex_);
    config = instance_.get();
  }
  return config && config->loaded() && !config->syncitems().empty();
}

}  // namespace KVO_Core
