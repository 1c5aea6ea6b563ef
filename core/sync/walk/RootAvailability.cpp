#include "core/sync/walk/RootAvailability.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/config/VolumeName.h"
#include "core/run/Refusals.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace {

// Lists the root on its side; the listing is kept for the walk.
bool missing_or_empty(std::wstring const& root, Place const& side,
                      std::optional<PlaceListing>& kept) {
  kept = side.list(root);
  if (!kept->complete) {
    // Missing, or there but unreadable (which is not empty).
    std::error_code ec;
    return std::filesystem::status(Utilities::to_path(root), ec).type() ==
           std::filesystem::file_type::not_found;
  }
  // Staging leftovers of killed copies do not make a root look in use.
  return std::all_of(kept->entries.begin(), kept->entries.end(), [](PlaceEntry const& entry) {
    return Utilities::staging::staging_name(entry.name);
  });
}

std::optional<std::wstring> local_root(std::unique_ptr<SyncPath> const& side) {
  if (!side || side->kind == SyncPath::Ssh) return std::nullopt;
  return without_volume_spec(side->path());
}

}  // namespace

std::optional<std::wstring> unavailable_root(SyncItem const& item, PlacePair const& sides,
                                             SyncState const* state, PairListings& taken) {
  if (!state || state->entries.empty() || state->mass_deletion_confirmed) return std::nullopt;
  for (bool const target : {false, true}) {
    std::optional<std::wstring> const root = local_root(target ? item.target() : item.source());
    Place const& side = target ? *sides.target : *sides.source;
    if (root && !root->empty() &&
        missing_or_empty(*root, side, target ? taken.target : taken.source))
      return root;
  }
  return std::nullopt;
}

bool refused_for_unavailable_root(SyncItem const& item, PlacePair const& sides, SyncState* state,
                                  PairListings& taken) {
  std::optional<std::wstring> const root = unavailable_root(item, sides, state, taken);
  if (!root) return false;
  report_unavailable_root(item, *root, state);
  return true;
}

bool refused_for_empty_remote_root(SyncItem const& item, PlacePair const& sides,
                                   std::wstring const& source_root, std::wstring const& target_root,
                                   SyncState* state, PairListings& taken) {
  if (!state || state->entries.empty() || state->mass_deletion_confirmed) return false;
  for (bool const target : {false, true}) {
    Place const* side = target ? sides.target.get() : sides.source.get();
    if (!side || !side->remote()) continue;
    std::optional<PlaceListing>& listed = target ? taken.target : taken.source;
    std::wstring const& root = target ? target_root : source_root;
    listed = side->list(root);
    // A root that cannot be listed now cannot be told from an emptied one either: a listing of it
    // later in the pass, taken whole, would go unchecked. A failed listing reported itself; a
    // store without folders of its own says no more of a missing one than that it is missing.
    if (!listed->complete) {
      if (listed->failure.reason == Utilities::FilesystemUtil::file_not_exist)
        report_unavailable_root(item, root, state);
      else
        state->keep_below(L"");
      return true;
    }
    if (!listed->entries.empty()) continue;
    report_unavailable_root(item, root, state);
    return true;
  }
  return false;
}

void report_unavailable_root(SyncItem const& item, std::wstring const& root, SyncState* state) {
  if (state) state->keep_below(L"");
  std::wstring const text =
      Utilities::translation::translate("sync_root_unavailable", {item.name, root});
  log_and_report_error(text);
}

}  // namespace KVO_Core
