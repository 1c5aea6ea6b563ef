/*
 * Remembers, under one mutex, what a pass learned of a remote side's folders and files from
 * listings, folder creations, writes and uploads. listed fills listed_ and present_, while made
 * and touched add names flagged as not shown by a listing. The take_ methods hand a remembered
 * answer out once and erase it, so the next look asks the server. touched_ entries last for the
 * pass and override what any later listing of their folder would say.
 */
#include "core/sync/sides/ListedNames.h"

namespace KVO_Core {

namespace {

// The folder and the name of a path; an empty name for a path without a "/" after its account.
std::pair<std::wstring, std::wstring> split(std::wstring const& path) {
  // A slash before the first colon belongs to the account part: "host:/a/b" gives {"host:/a",
  // "b"}, "host:/a" gives {"host:", "a"}, and "host:" gives an empty pair, which ends the upward
  // loops in made and folder_absent.
  std::size_t const slash = path.rfind(L'/');
  std::size_t const colon = path.find(L':');
  if (slash == std::wstring::npos || (colon != std::wstring::npos && slash < colon)) return {};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

void ListedNames::listed(std::wstring const& folder, std::vector<PlaceEntry> const& entries,
                         bool exists) {
  std::lock_guard const lock(mutex_);
  // What an older listing described of the folder's files is no answer any more.
  std::wstring const inside = folder.ends_with(L'/') ? folder : folder + L"/";
  // The map is sorted, so the keys under the prefix are contiguous. Only keys directly inside the
  // folder are erased: listing "x:/d" drops "x:/d/f" but keeps "x:/d/s/f", whose key has a further
  // "/".
  for (auto it = described_.lower_bound(inside);
       it != described_.end() && it->first.starts_with(inside);)
    it = it->first.find(L'/', inside.size()) == std::wstring::npos ? described_.erase(it)
                                                                   : std::next(it);
  // operator[] creates the name map on the first listing and merges later ones into it, so names
  // recorded earlier stay even when this listing lacks them.
  std::map<std::wstring, bool>& names = listed_[folder];
  // A listing taken while a copy into the folder is under way may not show its file yet: what the
  // pass wrote or removed there is asked of the server, never taken from this listing.
  for (auto it = touched_.lower_bound(inside); it != touched_.end() && it->starts_with(inside);
       ++it)
    if (it->find(L'/', inside.size()) == std::wstring::npos)
      names.try_emplace(it->substr(inside.size()), false);
  for (PlaceEntry const& entry : entries) {
    names[entry.name] = true;
    // A folder the listing showed stands too.
    if (exists && entry.kind == EntryKind::Directory) present_.insert(inside + entry.name);
  }
  // Only an existing folder is marked present; a missing one still gets a name map, which
  // folder_absent then reads as absent.
  if (exists) present_.insert(folder);
}

void ListedNames::made(std::wstring const& folder) {
  std::lock_guard const lock(mutex_);
  // Each folder upward is marked present and its name is added to its parent's map as not shown by
  // a listing; the walk stops at the first folder already present.
  for (std::wstring path = folder; !path.empty(); path = split(path).first) {
    if (!present_.insert(path).second) break;
    auto const [parent, name] = split(path);
    if (auto const found = listed_.find(parent); found != listed_.end())
      found->second.try_emplace(name, false);
  }
}

void ListedNames::touched(std::wstring const& path) {
  auto const [folder, name] = split(path);
  std::lock_guard const lock(mutex_);
  touched_.insert(path);
  // A description or upload answer remembered for the path no longer holds once the pass has
  // written or removed it.
  described_.erase(path);
  uploaded_.erase(path);
  // The name is added as not shown by a listing, so take_missing no longer reports it missing.
  if (auto const found = listed_.find(folder); found != listed_.end())
    found->second.try_emplace(name, false);
  // A folder replaced by something else is asked about again.
  present_.erase(path);
}

bool ListedNames::folder_present(std::wstring const& folder) const {
  std::lock_guard const lock(mutex_);
  return present_.contains(folder);
}

bool ListedNames::names_known(std::wstring const& folder) const {
  std::lock_guard const lock(mutex_);
  return listed_.contains(folder);
}

bool ListedNames::folder_absent(std::wstring const& folder) const {
  std::lock_guard const lock(mutex_);
  // At each level upward, a present folder gives false and a folder with its own name map gives
  // true; otherwise the parent's map decides by lacking the name. With "x:/a" listed without "b",
  // "x:/a/b/c" is absent.
  for (std::wstring path = folder; !path.empty(); path = split(path).first) {
    if (present_.contains(path)) return false;
    if (listed_.contains(path)) return true;
    auto const [parent, name] = split(path);
    if (auto const found = listed_.find(parent); found != listed_.end())
      return !found->second.contains(name);
  }
  // No level was known, and unknown does not count as absent.
  return false;
}

bool ListedNames::take_missing(std::wstring const& path) {
  auto const [folder, name] = split(path);
  if (name.empty()) return false;
  std::lock_guard const lock(mutex_);
  auto const found = listed_.find(folder);
  // A folder found missing and not made since holds nothing either.
  if (found == listed_.end()) return false;
  // try_emplace reports whether the name was new, so a name the map lacks gives true exactly once;
  // a name shown or already added gives false.
  return found->second.try_emplace(name, false).second;
}

bool ListedNames::file_look_suffices(std::wstring const& path) const {
  auto const [folder, name] = split(path);
  if (name.empty()) return false;
  std::lock_guard const lock(mutex_);
  // A present folder that was never listed gives true, and a listed one gives true unless a
  // listing set the name's flag.
  if (!present_.contains(folder)) return false;
  auto const found = listed_.find(folder);
  if (found == listed_.end()) return true;
  auto const shown = found->second.find(name);
  return shown == found->second.end() || !shown->second;
}

void ListedNames::described(std::wstring const& path, std::uint64_t size,
                            std::optional<std::filesystem::file_time_type> time) {
  std::lock_guard const lock(mutex_);
  // A description from a listing is ignored for a path the pass wrote or removed, since it may
  // predate that change.
  if (!touched_.contains(path)) described_[path] = {size, time};
}

std::optional<ObservedFile> ListedNames::take_described(std::wstring const& path) {
  std::lock_guard const lock(mutex_);
  auto const found = described_.find(path);
  // A description without a time is left for take_listed_size, so the two takes split described_
  // by whether the time is set.
  if (found == described_.end() || !found->second.time) return std::nullopt;
  ObservedFile const seen{found->second.size, *found->second.time};
  described_.erase(found);
  return seen;
}

std::optional<std::uint64_t> ListedNames::take_listed_size(std::wstring const& path) {
  std::lock_guard const lock(mutex_);
  auto const found = described_.find(path);
  if (found == described_.end() || found->second.time) return std::nullopt;
  std::uint64_t const size = found->second.size;
  described_.erase(found);
  return size;
}

void ListedNames::uploaded(std::wstring const& path, std::uint64_t size,
                           std::optional<std::filesystem::file_time_type> time) {
  std::lock_guard const lock(mutex_);
  uploaded_[path] = {size, time};
}

std::optional<std::uint64_t> ListedNames::take_uploaded(std::wstring const& path) {
  std::lock_guard const lock(mutex_);
  auto const found = uploaded_.find(path);
  if (found == uploaded_.end()) return std::nullopt;
  Described const written = found->second;
  uploaded_.erase(found);
  // Only an upload answer with a time becomes a description, which take_described then returns
  // once for the following look.
  if (written.time) described_[path] = written;
  return written.size;
}

}  // namespace KVO_Core
