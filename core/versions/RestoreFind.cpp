#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "core/config/SyncItem.h"
#include "core/config/VolumeName.h"
#include "core/versions/BinNames.h"
#include "core/versions/GenerationName.h"
#include "core/versions/RecycleBin.h"
#include "core/versions/Restore.h"
#include "platform/FolderEntries.h"
#include "utilities/Paths.h"

namespace KVO_Core::restore {

namespace fs = std::filesystem;

namespace {

// A local item's target and source roots: where kept files are found and where they came from.
struct RestoreRoots {
  SyncItemType type;
  fs::path target;
  fs::path source;
};

bool local_side(std::unique_ptr<SyncPath> const& side) {
  return side && side->kind == SyncPath::Filesystem && !side->path().empty();
}

fs::path local_root(SyncPath const& side) {
  return Utilities::to_path(without_volume_spec(side.path())).lexically_normal();
}

std::optional<RestoreRoots> restore_roots_of(SyncItem const& item) {
  if (!local_side(item.source()) || !local_side(item.target())) return std::nullopt;
  return RestoreRoots{item.sync_item_type(), local_root(*item.target()),
                      local_root(*item.source())};
}

// Where a path inside the roots' target belongs in its source.
std::optional<fs::path> in_source(RestoreRoots const& roots, fs::path const& path) {
  auto relative =
      path.lexically_normal().relative_path().lexically_relative(roots.target.relative_path());
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  bool direct_child = std::distance(relative.begin(), relative.end()) == 1;
  switch (roots.type) {
    case SyncItemType::File:
      if (direct_child && relative == roots.source.filename()) return roots.source;
      return std::nullopt;
    case SyncItemType::Directory:
      if (direct_child) return roots.source / relative;
      return std::nullopt;
    case SyncItemType::Tree:
      return roots.source / relative;
    default:
      return std::nullopt;
  }
}

// The file a generation belongs to: its name up to the last ".bak.".
fs::path replaced_file(fs::path const& generation) {
  std::string name = generation.filename().native();
  auto marker = name.rfind(".bak.");
  return generation.parent_path() / name.substr(0, marker);
}

// The entry's own size and write time (zero when unreadable): a link is described by itself,
// since a link is put back as a link and what it leads to is never read.
struct Entry {
  Microseconds when{};
  std::uint64_t size = 0;
};

Entry entry_of(fs::path const& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {Microseconds{std::chrono::seconds(status.st_mtim.tv_sec) +
                       std::chrono::microseconds(status.st_mtim.tv_nsec / 1000)},
          static_cast<std::uint64_t>(status.st_size)};
}

void add_bin_items(std::vector<RestoreRoots> const& items_roots, std::vector<Restorable>& found) {
  auto& bin = RecycleBin::instance();
  auto root = bin.bin_path();
  for (auto const& item : bin.list_items()) {
    fs::path stamped_path;
    auto reading = stamped_origin(item, stamped_path);
    if (!reading) continue;
    RestoreRoots const* winner = nullptr;
    std::optional<fs::path> mapped;
    for (auto const& roots : items_roots) {
      auto origin = in_source(roots, stamped_path);
      if (!origin) continue;
      if (!winner || roots.target.native().size() > winner->target.native().size()) {
        winner = &roots;
        mapped = origin;
      }
    }
    auto location = root / item;
    found.push_back({Restorable::Kind::Deleted, location,
                     mapped ? *mapped : fs::path("/") / stamped_path, reading->first,
                     entry_of(location).size});
  }
}

// One generation file found in a target; a link is taken when it leads to a file.
void add_generation(fs::path const& path, platform::FolderEntryKind kind,
                    std::optional<RestoreRoots> const& roots, std::vector<Restorable>& found) {
  std::error_code error;
  if (kind == platform::FolderEntryKind::Link ? !fs::is_regular_file(path, error)
                                              : kind != platform::FolderEntryKind::File)
    return;
  if (!father_son_backup(Utilities::from_path(path.filename()))) return;
  auto replaced = replaced_file(path);
  std::optional<fs::path> origin = roots ? in_source(*roots, replaced) : std::nullopt;
  auto const entry = entry_of(path);
  found.push_back(
      {Restorable::Kind::Replaced, path, origin ? *origin : replaced, entry.when, entry.size});
}

using Visit = std::function<void(fs::path const&, platform::FolderEntryKind)>;

// Hands every entry of folder to visit, in listing order, and with deep the entries of its
// folders after each folder (a link to a folder is not followed). A folder that denies its
// listing is passed over; any other failure, or a stop request before an entry, ends the walk
// (false).
bool walk(fs::path const& folder, bool deep, std::atomic<bool> const& stop, Visit const& visit) {
  auto const listing = platform::list_folder(folder.native());
  for (auto const& entry : listing.entries) {
    if (stop.load(std::memory_order_acquire)) return false;
    auto path = folder / entry.name;
    visit(path, entry.kind);
    if (deep && entry.kind == platform::FolderEntryKind::Directory &&
        !walk(path, deep, stop, visit))
      return false;
  }
  return listing.error == 0 || listing.error == EACCES;
}

void add_generations(SyncItem const& item, std::atomic<bool> const& stop,
                     std::vector<Restorable>& found) {
  if (!item.flags.fatherSonPrinciple || !local_side(item.target())) return;
  auto root = local_root(*item.target());
  auto roots = restore_roots_of(item);

  // A single-file item whose target is a file keeps that file's generations beside it; they
  // belong to the item's source.
  std::error_code error;
  if (item.sync_item_type() == SyncItemType::File && !fs::is_directory(root, error)) {
    auto folder = root.parent_path().empty() ? fs::path(".") : root.parent_path();
    auto prefix = root.filename().native() + ".bak.";
    walk(folder, false, stop, [&](fs::path const& path, platform::FolderEntryKind kind) {
      if (!path.filename().native().starts_with(prefix)) return;
      auto before = found.size();
      add_generation(path, kind, std::nullopt, found);
      if (found.size() > before && roots) found.back().origin = roots->source;
    });
    return;
  }

  walk(root, item.sync_item_type() == SyncItemType::Tree, stop,
       [&](fs::path const& path, platform::FolderEntryKind kind) {
         add_generation(path, kind, roots, found);
       });
}

}  // namespace

std::vector<Restorable> find(std::vector<SyncItem> const& items, std::atomic<bool> const& stop) {
  std::vector<RestoreRoots> items_roots;
  for (auto const& item : items)
    if (auto roots = restore_roots_of(item)) items_roots.push_back(*roots);

  std::vector<Restorable> found;
  add_bin_items(items_roots, found);
  for (auto const& item : items) {
    if (stop.load(std::memory_order_acquire)) break;
    add_generations(item, stop, found);
  }
  std::sort(found.begin(), found.end(),
            [](Restorable const& a, Restorable const& b) { return a.when > b.when; });
  return found;
}

bool place_known(Restorable const& restorable) { return restorable.origin.has_root_directory(); }

}  // namespace KVO_Core::restore
