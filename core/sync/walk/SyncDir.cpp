#include "core/sync/walk/SyncDir.h"
#include "core/sync/links/SyncLink.h"

#include "core/config/VolumeName.h"
#include "core/run/LeftOut.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/EntryNames.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/links/LinkReports.h"
#include "core/sync/links/TargetLinks.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/sides/GuardedEntry.h"
#include "core/sync/walk/FolderScope.h"
#include "core/sync/walk/PassEnd.h"
#include "core/sync/walk/RootAvailability.h"
#include "core/sync/walk/TargetOnly.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;
using Utilities::LogLevel;
using Utilities::translation::translate;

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
    if (!pass.stop_requested())
      sync_target_only_entries(pass, source, target, pass.item.wildcard, names);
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
  std::wstring const& wildcard = pass.item.wildcard;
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
    for (PlaceEntry const& entry : listing.entries) {
      names.insert(entry.name);
      sync_remote_entry(entry, source, wildcard, target);
      if (pass.stop_requested()) break;
    }
    return true;
  }
  std::wstring const target_dir =
      pass.target_side().remote() ? target : without_volume_spec(target);
  std::wstring const local_source = without_volume_spec(source);
  PlaceListing const& listing = pair_listing(pass, false);
  SkippedNames skipped(local_source, "name_not_held_skipped");
  for (PlaceEntry const& entry : listing.entries) {
    // A name that is not UTF-8 would turn into another name, one the target cannot hold would
    // be written as none: skipped, and never counted as deleted (it stays out of the names, and
    // the target-only visit skips it as well).
    if (!skip_unnamable(pass, entry, local_source, pass.source_side(), skipped)) {
      names.insert(entry.name);
      sync_dir_entry(entry, local_source, wildcard, target_dir);
    }
    if (pass.stop_requested()) return true;
  }
  if (!listing.complete)
    throw fs::filesystem_error("directory cannot be listed", Utilities::to_path(local_source),
                               listing.error);
  skipped.settle();
  return true;
}

void SyncDir::sync_dir_entry(PlaceEntry const& entry, std::wstring const& folder,
                             std::wstring const& wildcard, std::wstring const& target_dir) {
  std::wstring const path = child_path(folder, entry.name);
  Utilities::log_at(LogLevel::Debug, L"sync_dir_entry: " + path);
  bool const link = entry.kind == EntryKind::Link;
  // A link that leads nowhere is no special file; one that leads to one is.
  std::optional<EntryKind> const followed = entry.followed();
  bool const as_link = link && pass.links_as_links();
  if (followed == EntryKind::Directory && !as_link) return;
  std::wstring const& name = entry.name;
  if (name.empty() || staging_entry(name)) return;
  if (!pass.filter.admits(name, followed.value_or(EntryKind::File))) {
    Utilities::log_at(LogLevel::Debug, L"sync_dir_entry: uebersprungen " + name);
    return;
  }
  if (link) {
    if (system_link_skipped(pass, path)) return;
  } else if (followed == EntryKind::Other || entry.kind == EntryKind::Other) {
    report_special_file_skipped(path);
    return;
  }
  std::wstring const target = child_path(target_dir, name);
  if (as_link) {
    run_link_job(pass, path, target);
    return;
  }
  // A link to a special file is not a file either: never open it.
  if (followed == EntryKind::Other) {
    report_special_file_skipped(path);
    return;
  }
  if (target_usable(pass, target)) sync_file(pass, path, target, wildcard);
}

void SyncDir::sync_remote_entry(PlaceEntry const& entry, std::wstring const& source_dir,
                                std::wstring const& wildcard, std::wstring const& target_dir) {
  Utilities::log_at(LogLevel::Debug, L"sync_ssh_dir_entry: " + entry.name);
  bool const as_link = entry.kind == EntryKind::Link && pass.links_as_links();
  std::wstring const source = child_path(source_dir, entry.name);
  bool const left_out = as_link ? link_filtered(pass, entry.name, source, pass.source_side(), false)
                                : filtered(entry, source_dir);
  if (left_out) return;
  if (as_link) {
    run_link_job(pass, source, child_path(target_dir, entry.name));
    return;
  }
  sync_file(pass, source, child_path(target_dir, entry.name), wildcard);
}

bool SyncDir::filtered(PlaceEntry const& entry, std::wstring const& source_dir) const {
  if (entry.kind == EntryKind::Other) {
    report_special_file_skipped(source_dir + L"/" + entry.name);
    return true;
  }
  if (entry.kind != EntryKind::File && !followed_file_link(entry, source_dir)) return true;
  return !pass.filter.admits(entry.name, EntryKind::File);
}

bool SyncDir::followed_file_link(PlaceEntry const& entry, std::wstring const& source_dir) const {
  if (entry.kind != EntryKind::Link || !pass.follows_links()) return false;
  std::optional<EntryInfo> const info = pass.source_side().entry(source_dir + L"/" + entry.name);
  return info && info->resolves && !info->target_is_dir;
}

}  // namespace KVO_Core
