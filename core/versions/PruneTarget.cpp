/*
 * Prunes generations across a sync item's target. prune_target walks folders depth-first from the
 * target, or from its holding folder when the target is a single file. In each folder it groups
 * generation names by base and filters the bases through wanted_in. Each wanted base goes to
 * surplus and then remove_all. Only tree items descend into subfolders.
 */
#include "core/versions/PruneTarget.h"

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/config/SyncItem.h"
#include "core/versions/GenerationName.h"
#include "core/versions/Generations.h"
#include "core/versions/MadeVersions.h"
#include "utilities/Util.h"

namespace KVO_Core::generations {

namespace {

std::function<bool(std::wstring const&)> wanted_in(SyncItem const& item, std::wstring const& root) {
  if (item.sync_item_type() == SyncItemType::File) {
    // A file item wants only bases equal to its source's file name or its target's file name.
    std::wstring source_name = item.source() ? file_name_of(item.source()->path()) : L"";
    std::wstring target_name = file_name_of(root);
    return [source_name, target_name](std::wstring const& name) {
      return name == source_name || name == target_name;
    };
  }
  // Other items match their wildcard, where an empty one matches every name, and then drop the
  // excluded names.
  return [wildcard = item.wildcard, exclusions = item.exclusions](std::wstring const& name) {
    return (wildcard.empty() || Utilities::util::wildmatch(name, wildcard)) &&
           !is_excluded(name, exclusions);
  };
}

}  // namespace

std::size_t prune_target(SyncItem const& item, Storage const& side, std::atomic<bool> const& stop) {
  std::uint16_t keep = item.flags.maxGenerations;
  if (!item.flags.fatherSonPrinciple || keep == 0 || !made_versions()) return 0;
  if (!item.target() || item.target()->path().empty()) return 0;

  std::wstring root = side.root_of(item.target()->path());
  auto type = item.sync_item_type();
  // A file item's target may itself be a folder; it is then walked like a folder.
  bool root_is_directory = type != SyncItemType::File || side.is_folder(root);
  auto wanted = wanted_in(item, root);

  // For a file target the walk starts at the holding folder, where its generations lie. prefix_of
  // lets folder + name form a path.
  std::vector<std::wstring> pending{
      side.prefix_of(root_is_directory ? root : side.holder_of(root))};

  std::size_t total = 0;
  while (!pending.empty()) {
    // stop is checked before each listing, so removals already made stay made.
    if (stop.load(std::memory_order_acquire)) break;
    auto folder = std::move(pending.back());
    pending.pop_back();
    auto listing = side.list(folder);
    std::set<std::wstring> const versions = version_names(listing);

    std::set<std::wstring> bases;
    // The base is the name up to its last ".bak.": "a.bak.txt.bak.3" gives "a.bak.txt".
    for (auto const& name : versions)
      if (father_son_backup(name)) bases.insert(name.substr(0, name.rfind(FATHER_SON_SUFFIX)));
    for (auto const& base : bases) {
      if (!wanted(base)) continue;
      auto names = surplus(folder + base, listing, side, keep);
      if (!names.empty()) total += remove_all(names, side);
    }

    // subfolders holds only real folders, so links are not followed. Excluded names are skipped
    // before they are ever listed.
    if (type == SyncItemType::Tree)
      for (auto const& sub : listing.subfolders)
        if (!is_excluded(sub, item.exclusions)) pending.push_back(folder + sub + L"/");
  }
  return total;
}

}  // namespace KVO_Core::generations
