// The admission rule of a pass's walks, made once from the item and asked by every walker.
#pragma once

#include <string>

#include "core/config/SyncItem.h"
#include "core/sync/sides/Place.h"

namespace KVO_Core {

class EntryFilter {
 public:
  explicit EntryFilter(SyncItem const& item);

  // Whether a walk takes an entry by its name and the kind of what it leads to (a link's
  // target where known): a name the exclusions leave out never is; the wildcard applies to all
  // but folders. A two-way item that keeps versions makes them on both sides: a version's name
  // is no file of the pair on either.
  bool admits(std::wstring const& name, EntryKind kind) const;

 private:
  std::wstring wildcard_;
  Exclusions exclusions_;
  bool versions_on_both_sides_;
};

}  // namespace KVO_Core
