/*
 * Decides whether a file may be written at a target path that may hold a link. Links are looked
 * for only when the item keeps or follows links, and not in a dry run. A found link is removed
 * when the item syncs deletions; otherwise it is refused with a report. For a remote side, the
 * link names of each folder are cached in pass.remote_links: filled on the first ask, from the
 * walk's pair listing when the folder is the pair's, else from a fresh listing. link_removed keeps
 * that cache in step.
 */
#include "core/sync/links/TargetLinks.h"

#include "core/run/Refusals.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/pass/OpenFolders.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

// "a/b/c" gives {"a/b", "c"}; a path without '/' gives the whole path as folder and an empty name.
std::pair<std::wstring, std::wstring> split_last(std::wstring const& path) {
  std::size_t const last = path.rfind(L'/');
  if (last == std::wstring::npos) return {path, std::wstring()};
  return {path.substr(0, last), path.substr(last + 1)};
}

}  // namespace

bool target_is_link(PassContext& pass, std::wstring const& target) {
  Place const& side = pass.target_side();
  if (side.remote()) {
    if (!side.keeps_links(target)) return false;
    auto const [dir, name] = split_last(target);
    // try_emplace inserts an empty set only on the first ask for this folder, which then fills it.
    auto [place, fresh] = pass.remote_links.try_emplace(dir);
    if (fresh) {
      // The walk's own folder pair has its listing already.
      bool const in_pair =
          pass.folders != nullptr && child_path(*pass.folders->target_dir, name) == target;
      PlaceListing const own = in_pair ? PlaceListing() : side.list(dir);
      for (PlaceEntry const& entry : (in_pair ? pair_listing(pass, true) : own).entries)
        if (entry.kind == EntryKind::Link) place->second.insert(entry.name);
    }
    return place->second.count(name) > 0;
  }
  std::error_code ec;
  return std::filesystem::is_symlink(
      std::filesystem::symlink_status(Utilities::to_path(target), ec));
}

bool link_removed(PassContext& pass, std::wstring const& target) {
  if (pass.target_side().remote()) {
    auto const [dir, name] = split_last(target);
    // The name leaves the cache before the removal, even if the removal then fails.
    pass.remote_links[dir].erase(name);
  }
  return !pass.target_side().remove_file(target);
}

bool target_usable(PassContext& pass, std::wstring const& target) {
  if (!pass.links_as_links() && !pass.follows_links()) return true;
  if (pass.dry_run || !target_is_link(pass, target)) return true;
  if (pass.item.flags.syncDeletions && link_removed(pass, target)) {
    Utilities::log_at(LogLevel::Info, translate("target_link_replaced"), target);
    return true;
  }
  log_and_report_error(ErrorLine{translate("target_is_link"), target},
                       translate("target_is_link") + target);
  return false;
}

}  // namespace KVO_Core
