#include "core/sync/pass/EntryFilter.h"

#include "utilities/Util.h"

namespace KVO_Core {

EntryFilter::EntryFilter(SyncItem const& item)
    : wildcard_(item.wildcard), exclusions_(item.exclusions) {}

bool EntryFilter::admits(std::wstring const& name, EntryKind kind) const {
  if (is_excluded(name, exclusions_)) return false;
  if (kind == EntryKind::Directory || wildcard_.empty()) return true;
  return Utilities::util::wildmatch(name, wildcard_);
}

}  // namespace KVO_Core
