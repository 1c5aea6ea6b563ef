/*
 * Makes one source and target folder pair the pass's current pair for a scope's lifetime, linked
 * to the enclosing pair so that the destructor can restore it. With hold_open, the enclosing
 * pair's descriptors are closed and this pair's folders are opened, so nested scopes that hold
 * open keep descriptors only for the innermost pair. The free functions record emptiness and
 * listings on whatever pair is current, and do nothing when there is none.
 */
#include "core/sync/walk/FolderScope.h"

#include <fcntl.h>

#include "core/sync/pass/OpenFolders.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace {

platform::FileDescriptor open_folder(std::wstring const& path, Place const& side) {
  // A remote side has no local folder to open, so its descriptor stays empty.
  if (side.remote()) return {};
  try {
    return platform::FileDescriptor(
        ::open(Utilities::to_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } catch (...) {
    return {};  // the file jobs look along the whole path then
  }
}

void open_pair(OpenFolders& pair, Place const& source_side, Place const& target_side) {
  pair.source = open_folder(*pair.source_dir, source_side);
  pair.target = open_folder(*pair.target_dir, target_side);
}

}  // namespace

FolderScope::FolderScope(PassContext& pass, std::wstring const& source_dir,
                         std::wstring const& target_dir, bool hold_open)
    : pass_(pass), enclosing_(pass.folders), hold_open_(hold_open) {
  if (enclosing_ && hold_open_) {
    enclosing_->source.close();
    enclosing_->target.close();
  }
  open_.source_dir = &source_dir;
  open_.target_dir = &target_dir;
  open_.enclosing = enclosing_;
  if (hold_open_) open_pair(open_, pass.source_side(), pass.target_side());
  pass_.folders = &open_;
}

FolderScope::~FolderScope() {
  pass_.folders = enclosing_;
  // The enclosing pair becomes current again before its folders are reopened from the directory
  // pointers it still keeps.
  if (enclosing_ && hold_open_) open_pair(*enclosing_, pass_.source_side(), pass_.target_side());
}

void note_target_empty(PassContext const& pass) {
  if (pass.folders == nullptr || pass.target_side().remote()) return;
  PlaceListing const& listing = pair_listing(pass, true);
  // An incomplete listing leaves target_empty false even when it holds no entries.
  pass.folders->target_empty = listing.complete && listing.entries.empty();
}

void list_unmade_target(PassContext const& pass) {
  // This applies only in a dry run toward a remote target, where a folder the store reports Absent
  // gets an empty listing kept for it. A complete listing already kept is left as it is.
  if (!pass.dry_run || pass.folders == nullptr || !pass.target_side().remote()) return;
  std::optional<PlaceListing>& kept = pass.folders->listed.target;
  if (kept && kept->complete) return;
  if (pass.target_side().folder(*pass.folders->target_dir) != Presence::Absent) return;
  kept = PlaceListing{};
}

void adopt_listings(PassContext const& pass, PairListings taken) {
  if (pass.folders == nullptr) return;
  // Each listing that was taken replaces the kept one after named_only runs on it with its own
  // side and folder. A side that was not taken keeps its earlier listing.
  if (taken.source)
    pass.folders->listed.source =
        named_only(pass, pass.source_side(), *pass.folders->source_dir, std::move(*taken.source));
  if (taken.target)
    pass.folders->listed.target =
        named_only(pass, pass.target_side(), *pass.folders->target_dir, std::move(*taken.target));
}

}  // namespace KVO_Core
