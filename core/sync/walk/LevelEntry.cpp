// The walk at a depth of one, the job of a directory item: the entries of one folder pair, no
// folder entered; a link is synced as a link by the link mode, else as a file.
#include <filesystem>

#include "core/run/LeftOut.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/links/LinkReports.h"
#include "core/sync/links/SyncLink.h"
#include "core/sync/links/TargetLinks.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/walk/SyncTree.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"

namespace KVO_Core {

using Utilities::LogLevel;

void SyncTree::sync_level(std::wstring const& source_dir, std::wstring const& target_dir,
                          Names& names) {
  Names const no_target_dirs;
  PlaceListing const& listing = pair_listing(pass, false);
  SkippedNames skipped(source_dir, "name_not_held_skipped");
  // A name that is not UTF-8 would turn into another name, one the target cannot hold would be
  // written as none: skipped, and never counted as deleted (it stays out of the names, and the
  // target-only visit skips it as well).
  std::vector<Entry> entries;
  for (PlaceEntry const& listed : listing.entries)
    if (std::optional<Entry> entry = entry_of(listed, source_dir, skipped))
      entries.push_back(std::move(*entry));
  FoldedNames folded(pass, names_of(entries));
  std::vector<std::size_t> waiting;
  for (std::size_t position = 0; position < entries.size(); ++position) {
    names.insert(entries[position].name);
    if (folded.waits(position))
      waiting.push_back(position);
    else
      sync_entry(entries[position], source_dir, target_dir, no_target_dirs);
    if (pass.stop_requested()) return;
  }
  for (std::size_t const position : waiting) {
    if (!admitted(entries[position]) ||
        !folded.held_under_another_name(source_dir, target_dir, entries[position].name))
      sync_entry(entries[position], source_dir, target_dir, no_target_dirs);
    if (pass.stop_requested()) return;
  }
  // A remote listing that failed or was cut short never comes here.
  if (pass.source_side().remote()) return;
  // What was listed is synced; what the cut hid must not look deleted.
  if (!listing.complete)
    throw std::filesystem::filesystem_error("directory cannot be listed",
                                            Utilities::to_path(source_dir), listing.error);
  skipped.settle();
}

void SyncTree::sync_level_entry(Entry const& entry, std::wstring const& source_dir,
                                std::wstring const& target_dir) {
  std::wstring const path = child_path(source_dir, entry.name);
  bool const remote = pass.source_side().remote();
  Utilities::log_at(LogLevel::Debug,
                    remote ? L"sync_ssh_dir_entry: " + entry.name : L"sync_dir_entry: " + path);
  bool const link = entry.kind == EntryKind::Link;
  if (link && pass.links_as_links()) {
    sync_level_link(entry, path, target_dir);
    return;
  }
  std::optional<EntryKind> leads_to = entry.followed;
  // A remote listing does not say where a link leads: only Follow mode asks.
  if (remote && link) {
    if (!followed_file_link(entry, source_dir)) return;
    leads_to = EntryKind::File;
  }
  if (leads_to == EntryKind::Directory) return;
  // A remote special entry gets its hint whatever the filter says.
  if (remote && entry.kind == EntryKind::Other) {
    report_special_file_skipped(source_dir + L"/" + entry.name);
    return;
  }
  // A link that leads nowhere is filtered as a file and goes to the file job.
  if (!pass.filter.admits(entry.name, leads_to.value_or(EntryKind::File))) {
    Utilities::log_at(LogLevel::Debug, L"sync_dir_entry: uebersprungen " + entry.name);
    return;
  }
  if (link && system_link_skipped(pass, path)) return;
  // A link to a special file is not a file either: never open it.
  if (entry.kind == EntryKind::Other || leads_to == EntryKind::Other) {
    report_special_file_skipped(path);
    return;
  }
  std::wstring const target = child_path(target_dir, entry.name);
  // A remote source's file job is not held back by a link at the target.
  if (remote || target_usable(pass, target)) sync_file(pass, path, target, pass.item.wildcard);
}

void SyncTree::sync_level_link(Entry const& entry, std::wstring const& source_path,
                               std::wstring const& target_dir) {
  if (link_filtered(pass, entry.name, source_path, pass.source_side(), entry.is_dir)) return;
  if (system_link_skipped(pass, source_path)) return;
  run_link_job(pass, source_path, child_path(target_dir, entry.name));
}

bool SyncTree::followed_file_link(Entry const& entry, std::wstring const& source_dir) const {
  if (entry.kind != EntryKind::Link || !pass.follows_links()) return false;
  std::optional<EntryInfo> const info = pass.source_side().entry(source_dir + L"/" + entry.name);
  return info && info->resolves && !info->target_is_dir;
}

}  // namespace KVO_Core
