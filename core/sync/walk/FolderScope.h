// One folder pair's visit in a walk: the pair held open for the file jobs of its entries, and
// its two listings kept for all the visits of the pair (pair_listing in
// core/sync/pass/OpenFolders.h).
#pragma once

#include <string>

#include "core/sync/pass/OpenFolders.h"
#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

// Only the innermost pair is open, so a deep tree holds two descriptors: the enclosing pair is
// closed meanwhile and opened again when this one ends; its listings stay. A scope that does not
// hold its folders open keeps the listings alone.
class FolderScope {
 public:
  FolderScope(PassContext& pass, std::wstring const& source_dir, std::wstring const& target_dir,
              bool hold_open = true);
  ~FolderScope();
  FolderScope(FolderScope const&) = delete;
  FolderScope& operator=(FolderScope const&) = delete;

 private:
  PassContext& pass_;
  OpenFolders* enclosing_;
  bool hold_open_;
  OpenFolders open_;
};

// Listings of the pair's folders taken before its visit (by the checks of the roots).
void adopt_listings(PassContext const& pass, PairListings taken);
// Lists the pair's local target folder, just made by the pass, to see whether it is empty
// (OpenFolders::target_empty).
void note_target_empty(PassContext const& pass);
// In a dry run, a remote target folder of the pair that is missing lists as the empty folder
// the pass would make there, so that the run's copies into it are planned.
void list_unmade_target(PassContext const& pass);

}  // namespace KVO_Core
