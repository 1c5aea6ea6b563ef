/*
 * Decides whether a walk takes an entry, from the item's exclusions, wildcard and version rule,
 * which are copied once when the filter is made.
 */
#include "core/sync/pass/EntryFilter.h"

#include "core/versions/GenerationName.h"
#include "utilities/Util.h"

namespace KVO_Core {

EntryFilter::EntryFilter(SyncItem const& item)
    : wildcard_(item.wildcard),
      exclusions_(item.exclusions),
      versions_on_both_sides_(item.flags.twoWaySync && item.flags.fatherSonPrinciple) {}

bool EntryFilter::admits(std::wstring const& name, EntryKind kind) const {
  // Exclusions apply to every kind; folders are then taken before the version and wildcard checks,
  // and an empty wildcard takes every name.
  if (is_excluded(name, exclusions_)) return false;
  if (kind == EntryKind::Directory) return true;
  if (versions_on_both_sides_ && father_son_backup(name)) return false;
  if (wildcard_.empty()) return true;
  return Utilities::util::wildmatch(name, wildcard_);
}

}  // namespace KVO_Core
