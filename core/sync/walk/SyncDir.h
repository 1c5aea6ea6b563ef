// The job of a directory item: the files (and, by the link mode, the links) directly inside the
// source folder against the target folder, without descending; then the files only in the
// target, then the end of the pass.
#pragma once

#include <set>
#include <string>

#include "core/sync/pass/PassContext.h"

namespace KVO_Core {

class SyncDir {
 public:
  // The level of the pass's item; the pass must outlive the job.
  explicit SyncDir(PassContext& pass);

  // Runs the level; failures are logged and reported, never thrown. A folder that cannot be
  // listed ends the level without deletions and keeps every remembered entry.
  void operator()();

 private:
  // Lists the source and syncs its entries by the walk at a depth of one; false when the listing
  // failed (reported).
  bool sync_source(std::wstring const& source, std::wstring const& target,
                   std::set<std::wstring>& names);

  PassContext& pass;
};

}  // namespace KVO_Core
