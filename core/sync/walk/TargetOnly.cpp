// Files and links found only in a target directory: visited after the source entries so that
// the per-entry job can delete them (an item that syncs deletions) or copy them back (two-way).
#include "core/sync/walk/TargetOnly.h"

#include "core/config/VolumeName.h"
#include "core/crypto/Age.h"
#include "core/run/RunContext.h"
#include "core/sync/common/EntryNames.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/links/LinkReports.h"
#include "core/sync/links/SyncLink.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/walk/FoldedNames.h"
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

// The visit of one entry only the target folder holds, by its kind.
class TargetOnlyVisit {
 public:
  TargetOnlyVisit(PassContext& pass, std::wstring const& source_dir,
                  std::set<std::wstring> const& source_names, bool remembered_only)
      : pass_(pass),
        source_dir_(source_dir),
        source_names_(source_names),
        remembered_only_(remembered_only) {}

  void file(std::wstring const& name, std::wstring const& target) const {
    SyncItem const& item = pass_.item;
    if (source_names_.count(name) > 0) return;
    if (!pass_.filter.admits(name, EntryKind::File)) return;
    if (item.flags.fatherSonPrinciple && father_son_backup(name)) return;
    std::wstring const source = child_path(source_dir_, name);
    if (left_to_user(source, target)) return;
    if (pass_.dry_run && !planning()) {
      ++pass_.count;
      return;
    }
    sync_file(pass_, source, target, pass_.item.wildcard);
  }

  void link(std::wstring const& name, std::wstring const& target, bool dir) const {
    if (source_names_.count(name) > 0 || father_son_backup(name)) return;
    // A staging link left by an interrupted placement is ours, not the user's.
    if (name.ends_with(L".kvo-link")) return;
    if (link_filtered(pass_, name, target, pass_.target_side(), dir)) return;
    std::wstring const source = child_path(source_dir_, name);
    if (!left_to_user(source, target)) run_link_job(pass_, source, target);
  }

 private:
  // In a folder deleted in the source, only what this item synced there and what nobody changed
  // since goes: the rest was added or changed by the user.
  bool left_to_user(std::wstring const& source, std::wstring const& target) const {
    if (!remembered_only_ || pass_.state == nullptr) return false;
    FileState const* entry = pass_.state->find(state_key(pass_, source));
    if (entry == nullptr) return true;
    if (entry->link_target) return false;
    std::optional<ObservedFile> const now = pass_.target_side().observe(target);
    std::uint64_t const size =
        pass_.item.flags.encryptTarget ? age::encrypted_size(entry->size) : entry->size;
    return !now || now->size != size ||
           !Utilities::file_time::equal(now->mtime, entry->target_time);
  }

  PassContext& pass_;
  std::wstring const& source_dir_;
  std::set<std::wstring> const& source_names_;
  bool remembered_only_;
};

}  // namespace

void sync_target_only_entries(PassContext& pass, std::wstring const& source_dir,
                              std::wstring const& target_dir,
                              std::set<std::wstring> const& source_names, bool remembered_only) {
  if (!pass.item.flags.syncDeletions && !pass.item.flags.twoWaySync) return;
  TargetOnlyVisit const visit(pass, source_dir, source_names, remembered_only);
  PlaceListing const& listing = pair_listing(pass, true);
  if (pass.target_side().remote()) {
    if (!listing.complete) throw ListingFailed(target_dir);
    for (PlaceEntry const& entry : listing.entries) {
      if (entry.kind == EntryKind::Link && pass.links_as_links())
        visit.link(entry.name, child_path(target_dir, entry.name), false);
      else if (entry.kind == EntryKind::File)
        visit.file(entry.name, child_path(target_dir, entry.name));
      if (RunContext::stopping()) return;
    }
    return;
  }
  std::wstring const directory = without_volume_spec(target_dir);
  // A folder that is not there holds nothing only the target has.
  if (!listing.complete && !folder_stands(directory)) return;
  SkippedNames skipped(target_dir, "name_not_held_skipped");
  FoldedSourceNames folded(pass, source_names);
  for (PlaceEntry const& entry : listing.entries) {
    // A name that is not UTF-8 would be taken for another file, one the source side cannot hold
    // is none of its files: never delete or copy it back.
    if (!skip_unnamable(pass, entry, target_dir, pass.target_side(), skipped)) {
      std::wstring const& name = entry.name;
      // Met with the source's entries: nothing to look at.
      std::wstring const path = child_path(directory, name);
      if (source_names.count(name) > 0 || staging_entry(name, path, true) ||
          folded.source_entry(directory, name))
        continue;
      std::optional<EntryKind> const followed = entry.followed();
      if (pass.links_as_links() && entry.kind == EntryKind::Link)
        visit.link(name, path, followed == EntryKind::Directory);
      else if (followed == EntryKind::File)
        visit.file(name, path);
    }
    if (RunContext::stopping()) return;
  }
  if (!listing.complete)
    throw fs::filesystem_error("directory cannot be listed", Utilities::to_path(directory),
                               listing.error);
  skipped.settle();
}

}  // namespace KVO_Core
