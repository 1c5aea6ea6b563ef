// The folder pair a walk is in and its listings, read by the file and link jobs of its entries;
// the names of a listing the other side cannot hold.
#pragma once

#include <string>

#include "core/run/SkippedNames.h"
#include "core/sync/sides/Place.h"
#include "platform/FileDescriptor.h"

namespace KVO_Core {

class PassContext;

// The folder pair a walk is in (core/sync/walk/FolderScope.h): held open so that the file jobs
// of its entries look a name up in its folder rather than along the whole path, and listed once
// for all its visits. A descriptor is closed where none is open.
struct OpenFolders {
  std::wstring const* source_dir = nullptr;
  std::wstring const* target_dir = nullptr;
  platform::FileDescriptor source;
  platform::FileDescriptor target;
  PairListings listed;
  // The pass renamed or made names in the target folder since its listing other than those of
  // the pair's entries: the next visit that reads the listing takes it anew.
  bool target_changed = false;
  // The target folder, made by this pass, was empty when listed, and the pass has put no name in
  // it but those of the pair's entries: a pair without a remembered entry finds its name missing
  // there without a look.
  bool target_empty = false;
  // The pair whose visit holds this one's; null for the roots.
  OpenFolders* enclosing = nullptr;
};

// Marks the target folders of the pair and of every pair that holds it as changed by the pass
// (a rename or a conflict copy may touch any of them); none for a null pair.
void target_names_changed(OpenFolders* open);

// The listings of the folder pair the walk is in. A side's folder is listed when a visit first
// asks (through the pair's descriptor where it is held open), and every later visit of the pair
// in this pass reads that listing. One that is not complete, or a target listing whose folder
// the pass changed since, is taken anew at the next ask, so that a folder that cannot be listed
// fails each visit as it would alone. Valid until the next ask of that side; throws
// std::logic_error outside a pair.
PlaceListing const& pair_listing(PassContext const& pass, bool target);

// A remote side's listing of `folder` without the entries whose names the other side cannot
// hold; those are logged once while they last. A local side's comes back as it is: its visits
// skip such names one by one.
PlaceListing named_only(PassContext const& pass, Place const& side, std::wstring const& folder,
                        PlaceListing listing);
// An entry of a local listing whose name is not UTF-8 is skipped with a report hint, and an
// entry of `directory` on `side` whose name the other side cannot hold is skipped as well (noted
// in `skipped`): neither side's file of that name is written or removed. True when skipped.
bool skip_unnamable(PassContext const& pass, PlaceEntry const& entry, std::wstring const& directory,
                    Place const& side, SkippedNames& skipped);

}  // namespace KVO_Core
