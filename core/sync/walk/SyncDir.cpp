#include "core/sync/walk/SyncDir.h"

#include "core/config/VolumeName.h"
#include "core/run/SyncReport.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/sides/GuardedEntry.h"
#include "core/sync/walk/FolderScope.h"
#include "core/sync/walk/PassEnd.h"
#include "core/sync/walk/RootAvailability.h"
#include "core/sync/walk/SyncTree.h"
#include "core/sync/walk/TargetOnly.h"
#include "utilities/Logging.h"

namespace KVO_Core {

using Utilities::LogLevel;

SyncDir::SyncDir(PassContext& pass) : pass(pass) {}

void SyncDir::operator()() {
  Utilities::log_at(LogLevel::Debug, L"SyncDir::operator()()");
  std::wstring const source = pass.item.source() ? pass.item.source()->path() : std::wstring();
  if (source.empty()) return;
  std::wstring const target = pass.item.target() ? pass.item.target()->path() : std::wstring();
  std::set<std::wstring> names;
  bool finished = false;
  std::wstring const source_folder =
      pass.source_side().has_volumes() ? without_volume_spec(source) : source;
  std::wstring const target_folder =
      pass.target_side().has_volumes() ? without_volume_spec(target) : target;
  FolderScope const pair(pass, source_folder, target_folder, false);
  PairListings roots_listed;
  // Nothing below a folder that could not be listed counts as deleted or is forgotten.
  guarded_entry(source, target, [&] {
    if (refused_for_unavailable_root(pass.item, pass.sides, pass.state, roots_listed) ||
        refused_for_empty_remote_root(pass.item, pass.sides, source, target, pass.state,
                                      roots_listed))
      return;
    adopt_listings(pass, std::move(roots_listed));
    if (!create_target_dir_if_not_exist(pass, L"")) return;
    list_unmade_target(pass);
    if (!sync_source(source, target, names)) return;
    if (!pass.stop_requested()) sync_target_only_entries(pass, source, target, names);
    finish_pass(pass);
    finished = true;
  });
  publish_copies(pass);
  if (finished) return;
  // The level ended early: its deferred work is dropped and no entry is forgotten.
  if (pass.state) {
    pass.state->take_deletions();
    pass.state->take_dir_removals();
  }
  keep_below(pass, L"");
}

bool SyncDir::sync_source(std::wstring const& source, std::wstring const& target,
                          std::set<std::wstring>& names) {
  SyncTree level(pass);
  if (pass.source_side().remote()) {
    // A listing that failed or was cut short (reported by the remote layer) must not make every
    // target file look like one deleted in the source.
    PlaceListing const& listing = pair_listing(pass, false);
    if (!listing.complete || sync_abandoned()) return false;
    if (listing.entries.empty() && pass.state && !pass.state->entries.empty() &&
        !pass.state->mass_deletion_confirmed) {
      report_unavailable_root(pass.item, source, pass.state);
      return false;
    }
    level.sync_level(source, target, names);
    return true;
  }
  std::wstring const target_dir =
      pass.target_side().remote() ? target : without_volume_spec(target);
  level.sync_level(without_volume_spec(source), target_dir, names);
  return true;
}

}  // namespace KVO_Core
