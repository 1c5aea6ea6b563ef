// Files and links found only in a target directory: visited after the source entries so that
// the per-entry job can delete them (an item that syncs deletions) or copy them back (two-way).
#include "core/config/VolumeName.h"
#include "core/crypto/Age.h"
#include "core/run/RunContext.h"
#include "core/sync/PassContext.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/versions/GenerationName.h"
#include "utilities/FileTime.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;

namespace {

bool folder_stands(std::wstring const& path) {
  std::error_code ec;
  fs::file_status const status = fs::status(Utilities::to_path(path), ec);
  return !ec && status.type() != fs::file_type::not_found && status.type() != fs::file_type::none;
}

}  // namespace

void PassContext::sync_target_only_entries(std::wstring const& source_dir,
                                           std::wstring const& target_dir,
                                           std::wstring const& wildcard,
                                           std::set<std::wstring> const& source_names,
                                           bool remembered_only) {
  if (!item.flags.syncDeletions && !item.flags.twoWaySync) return;
  // In a folder deleted in the source, only what this item synced there and what nobody changed
  // since goes: the rest was added or changed by the user.
  auto const left_to_user = [&](std::wstring const& source, std::wstring const& target) {
    if (!remembered_only || state == nullptr) return false;
    FileState const* entry = state->find(state_key(source));
    if (entry == nullptr) return true;
    if (entry->link_target) return false;
    std::optional<ObservedFile> const now = target_side().observe(target);
    std::uint64_t const size =
        item.flags.encryptTarget ? age::encrypted_size(entry->size) : entry->size;
    return !now || now->size != size ||
           !Utilities::file_time::equal(now->mtime, entry->target_time);
  };

  auto const file_step = [&](std::wstring const& name, std::wstring const& target) {
    if (source_names.count(name) > 0) return;
    if (!wildcard.empty() && !Utilities::util::wildmatch(name, wildcard)) return;
    if (is_excluded(name, item.exclusions)) return;
    if (item.flags.fatherSonPrinciple && father_son_backup(name)) return;
    std::wstring const source = child_path(source_dir, name);
    if (left_to_user(source, target)) return;
    if (dry_run && !planning()) {
      ++count;
      return;
    }
    sync_file(source, target, wildcard);
  };
  auto const link_step = [&](std::wstring const& name, std::wstring const& target, bool dir) {
    if (source_names.count(name) > 0 || father_son_backup(name)) return;
    // A staging link left by an interrupted placement is ours, not the user's.
    if (name.ends_with(L".kvo-link")) return;
    if (link_filtered(name, target, target_side(), dir, wildcard)) return;
    std::wstring const source = child_path(source_dir, name);
    if (!left_to_user(source, target)) run_link_job(*this, source, target);
  };

  PlaceListing const& listing = pair_listing(true);
  if (target_side().remote()) {
    if (!listing.complete) throw ListingFailed(target_dir);
    for (PlaceEntry const& entry : listing.entries) {
      if (entry.kind == EntryKind::Link && links_as_links())
        link_step(entry.name, child_path(target_dir, entry.name), false);
      else if (entry.kind == EntryKind::File)
        file_step(entry.name, child_path(target_dir, entry.name));
      if (RunContext::stopping()) return;
    }
    return;
  }
  std::wstring const directory = without_volume_spec(target_dir);
  // A folder that is not there holds nothing only the target has.
  if (!listing.complete && !folder_stands(directory)) return;
  SkippedNames skipped(target_dir, "name_not_held_skipped");
  for (PlaceEntry const& entry : listing.entries) {
    // A name that is not UTF-8 would be taken for another file, one the source side cannot hold
    // is none of its files: never delete or copy it back.
    if (!skip_unnamable(entry, target_dir, target_side(), skipped)) {
      std::wstring const& name = entry.name;
      // Met with the source's entries: nothing to look at.
      if (source_names.count(name) > 0 || staging_entry(name)) continue;
      std::wstring const path = child_path(directory, name);
      std::optional<EntryKind> const followed = entry.followed();
      if (links_as_links() && entry.kind == EntryKind::Link)
        link_step(name, path, followed == EntryKind::Directory);
      else if (followed == EntryKind::File)
        file_step(name, path);
    }
    if (RunContext::stopping()) return;
  }
  if (!listing.complete)
    throw fs::filesystem_error("directory cannot be listed", Utilities::to_path(directory),
                               listing.error);
  skipped.settle();
}

}  // namespace KVO_Core
