// One pass of one configured item in the foreground role, as the service's own controller runs
// it: the controller leaves the other items out; the configuration itself is not changed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/control/Synchronize.h"

namespace frontend {

struct PassOutcome {
  KVO_Core::SyncPlan plan;                   // filled by a preview
  std::vector<Utilities::LogMessage> notes;  // refusals, conflicts, an aborted pass
  std::vector<KVO_Core::UnreachableItem> unreachable;
  KVO_Core::FilesDone done;  // by a real pass
  // The status a real pass recorded: the service may write the item's status file meanwhile.
  std::optional<KVO_Core::item_status::ItemStatus> status;
  bool interrupted = false;  // ended early by Ctrl-C or SIGTERM
};

// What a pass may delete past the guards that refuse a whole pass or a mass deletion: nothing;
// in a preview, what a confirmed pass would delete (the count a person is asked about); in a
// real pass, only the deletions that person confirmed.
struct Confirmation {
  bool given = false;
  std::shared_ptr<KVO_Core::DeletionSet const> deletions;
};

// What a watcher of the pass sees about every 200 ms while it runs, and once more at its end.
struct PassProgress {
  std::wstring text;
  std::wstring detail;
  std::uint64_t files = 0;  // copied, deleted or renamed so far
  std::uint64_t bytes = 0;  // copied so far, the files under way included; never less than before
  bool ended = false;       // the last call: only what the ended copies moved counts
};

// Loads nothing: the configuration must be loaded. Runs `type` (Preview or Once) over the item
// of that name alone and waits for its end. Failure for an unknown item, one that is switched off
// (`enabled` false), or when a controller cannot be made.
PassOutcome run_item_pass(std::string const& name, KVO_Core::SyncType type,
                          Confirmation const& confirmation,
                          std::function<void(PassProgress const&)> const& progress = {});

}  // namespace frontend
