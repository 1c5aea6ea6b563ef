// One pass of one configured item in the foreground role, as the service's own controller runs
// it: the controller leaves the other items out; the configuration itself is not changed.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/control/Synchronize.h"

namespace frontend {

struct PassOutcome {
  KVO_Core::SyncPlan plan;                   // filled by a preview
  std::vector<Utilities::LogMessage> notes;  // refusals, conflicts, an aborted pass
  std::vector<KVO_Core::UnreachableItem> unreachable;
  std::uint64_t files = 0;   // files handled
  bool interrupted = false;  // ended early by Ctrl-C or SIGTERM
};

// What a watcher of the pass sees about every 200 ms while it runs.
struct PassProgress {
  std::wstring text;
  std::wstring detail;
  std::uint64_t files = 0;
  std::uint64_t bytes_done = 0;  // of the current file
  std::uint64_t bytes_total = 0;
};

// Loads nothing: the configuration must be loaded. Runs `type` (Preview or Once) over the item
// of that name alone, enabled for this pass, and waits for its end. Failure for an unknown item
// or when a controller cannot be made.
PassOutcome run_item_pass(std::string const& name, KVO_Core::SyncType type,
                          bool mass_deletion_confirmed,
                          std::function<void(PassProgress const&)> const& progress = {});

}  // namespace frontend
