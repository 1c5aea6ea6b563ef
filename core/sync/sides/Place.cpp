/*
 * Builds the two sides of an item run and tells which of them a path lies on. place_of gives a
 * LocalPlace where the item's side has no ssh path, and otherwise a RemotePlace built from that
 * side's path. sides_of pairs source and target, and side_holding chooses between them using
 * remote() and holds().
 */
#include "core/sync/sides/Place.h"

#include "core/sync/sides/LocalPlace.h"
#include "core/sync/sides/RemotePlace.h"
#include "utilities/Util.h"

namespace KVO_Core {

ListingFailed::ListingFailed(std::wstring const& path)
    : std::runtime_error(Utilities::util::wstring_to_string(path)) {}

// Keeps only a Present answer. Missing, Unavailable and Unreadable all become none, and their
// error text is dropped.
std::optional<ObservedFile> Place::observe(std::wstring const& path) const {
  ObservedFile seen;
  std::wstring ignored;
  if (observe(path, seen, ignored) != Standing::Present) return std::nullopt;
  return seen;
}

std::shared_ptr<Place const> place_of(SyncItem const& item, std::unique_ptr<SyncPath> const& side) {
  if (item.ssh_path(side) == nullptr) return std::make_shared<LocalPlace const>();
  return std::make_shared<RemotePlace const>(side->path());
}

PlacePair sides_of(SyncItem const& item) {
  return {place_of(item, item.source()), place_of(item, item.target())};
}

// Example: with a local source and a target on account "acct", "acct:docs/a" goes to the target,
// and any path without that prefix goes to the source.
Place const& side_holding(PlacePair const& sides, std::wstring const& path) {
  // Sides of one kind behave alike for any of their paths; a remote side knows its own.
  if (sides.source->remote() == sides.target->remote()) return *sides.source;
  Place const& remote = sides.source->remote() ? *sides.source : *sides.target;
  Place const& local = sides.source->remote() ? *sides.target : *sides.source;
  return remote.holds(path) ? remote : local;
}

}  // namespace KVO_Core
