/*
 * Keeps the listings of the walk's current folder pair. The first ask lists through the held
 * descriptor; later asks reuse it until it is incomplete or, for the target, marked changed.
 * target_names_changed sets that mark on the pair and on every enclosing pair. A remote listing
 * drops names the other side cannot hold, and skip_unnamable does the same per entry for local
 * visits.
 */
#include "core/sync/pass/OpenFolders.h"

#include <stdexcept>

#include "core/sync/common/EntryNames.h"
#include "core/sync/pass/PassContext.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

Place const& other_side(PassContext const& pass, Place const& side) {
  // The other side is chosen by pointer identity with the source; any other place yields the
  // source.
  return &side == pass.sides.source.get() ? *pass.sides.target : *pass.sides.source;
}

}  // namespace

void target_names_changed(OpenFolders* open) {
  // Walks up the enclosing chain, so a change deep in the tree re-lists every outer target folder
  // too.
  for (; open != nullptr; open = open->enclosing) {
    open->target_changed = true;
    open->target_empty = false;
  }
}

PlaceListing const& pair_listing(PassContext const& pass, bool target) {
  if (pass.folders == nullptr)
    throw std::logic_error("internal error: a folder listed outside its pair");
  OpenFolders& pair = *pass.folders;
  std::optional<PlaceListing>& kept = target ? pair.listed.target : pair.listed.source;
  // Only the target listing can go stale; the pass writes only there.
  bool const stale = target && pair.target_changed;
  if (kept && kept->complete && !stale) return *kept;
  // The mark is cleared before re-listing, so a change made later marks it again.
  if (target) pair.target_changed = false;
  Place const& side = target ? pass.target_side() : pass.source_side();
  std::wstring const& folder = target ? *pair.target_dir : *pair.source_dir;
  int const descriptor = target ? pair.target.get() : pair.source.get();
  kept = named_only(pass, side, folder, side.list_open(folder, descriptor));
  return *kept;
}

PlaceListing named_only(PassContext const& pass, Place const& side, std::wstring const& folder,
                        PlaceListing listing) {
  if (!side.remote()) return listing;
  Place const& other = other_side(pass, side);
  SkippedNames skipped(folder, "name_not_held_skipped");
  std::erase_if(listing.entries, [&](PlaceEntry const& entry) {
    if (other.can_name(entry.name)) return false;
    skipped.skip(Utilities::util::wstring_to_string(entry.name));
    return true;
  });
  // Skipped names are settled only from a complete listing.
  if (listing.complete) skipped.settle();
  return listing;
}

bool skip_unnamable(PassContext const& pass, PlaceEntry const& entry, std::wstring const& directory,
                    Place const& side, SkippedNames& skipped) {
  // An undecodable name is reported for its folder and skipped before any name check.
  if (!entry.decodable) {
    report_undecodable(directory);
    return true;
  }
  if (other_side(pass, side).can_name(entry.name)) return false;
  skipped.skip(Utilities::util::wstring_to_string(entry.name));
  return true;
}

}  // namespace KVO_Core
