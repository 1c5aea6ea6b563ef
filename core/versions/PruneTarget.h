// Cuts the generations of every wanted file in a sync item's target down to maxGenerations.
#pragma once

#include <atomic>
#include <cstddef>

#include "core/versions/GenerationStorage.h"

namespace KVO_Core {
class SyncItem;
}

namespace KVO_Core::generations {

// Walks the item's target (a tree item descends, never into linked directories or excluded
// ones) and removes every wanted file's generations beyond maxGenerations. Returns the count
// removed; 0 without fatherSonPrinciple, with maxGenerations 0, without a target or without the
// calling thread's journal of versions made (only the versions it names are removed). stop is read
// once per directory. `side` is the side of the item's target; its exceptions pass through and
// what was removed stays removed.
std::size_t prune_target(SyncItem const& item, Storage const& side, std::atomic<bool> const& stop);

}  // namespace KVO_Core::generations
