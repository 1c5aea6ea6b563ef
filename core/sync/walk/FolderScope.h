// One folder pair's visit in a walk: the pair held open for the file jobs of its entries, and
// its two listings kept for all the visits of the pair (pair_listing in core/sync/PassContext.h).
#pragma once

#include <string>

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

}  // namespace KVO_Core
