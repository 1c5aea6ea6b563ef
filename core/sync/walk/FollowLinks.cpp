// Source links in the tree walk: followed into folders under the link trail's guard, or synced
// as links by a link job.
#include "core/config/RemotePaths.h"
#include "core/config/VolumeName.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/links/LinkReports.h"
#include "core/sync/links/SyncLink.h"
#include "core/sync/links/TargetLinks.h"
#include "core/sync/walk/SyncTree.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;
using Utilities::symlink_util::FollowRefusal;
using Utilities::symlink_util::LinkTrail;

// Builds the trail that guards following links, rooted at the source root. For a remote source the
// root must first resolve to its real path. If it does not, no trail is set, and sync_entry then
// syncs file links as files and only logs links to folders. The target root goes along as the
// trail's other path only when both sides are remote and same_account holds for the two roots.
void SyncTree::start_trail() {
  bool const remote_target = pass.target_side().remote();
  if (pass.source_side().remote()) {
    std::optional<std::wstring> const root = pass.source_side().real_path(pass.source_root);
    if (!root) return;
    std::optional<fs::path> other;
    if (remote_target && same_account(pass.source_root, pass.target_root))
      if (std::optional<std::wstring> const real = pass.target_side().real_path(pass.target_root))
        other = Utilities::to_path(*real);
    trail = LinkTrail::of_resolved(Utilities::to_path(*root), other);
    return;
  }
  // A local source starts the trail at the root as given. The target root goes along only when the
  // target is local too, so a remote target never adds a second path.
  std::optional<fs::path> other;
  if (!remote_target) other = Utilities::to_path(pass.target_root);
  trail.emplace(Utilities::to_path(pass.source_root), other);
}

// Turns a refusal from the trail into the tally counter that records it. Any other value gives
// nullptr, and the caller then counts nothing.
LinkTally::Count* SyncTree::refused_links(FollowRefusal refusal) {
  switch (refusal) {
    case FollowRefusal::unresolvable:
      return &pass.tally.dangling;
    case FollowRefusal::loop:
      return &pass.tally.loop;
    case FollowRefusal::overlap:
      return &pass.tally.into_target;
    case FollowRefusal::too_deep:
      return &pass.tally.too_deep;
    default:
      return nullptr;
  }
}

// Asks the remote side about the link. No answer gives NoAnswer, and the entry is then dropped
// without any count. A link that does not resolve, or a folder target whose real path cannot be
// had, is Unresolved. A folder target carries its real path for the trail's checks.
SyncTree::LinkTarget SyncTree::remote_link_target(std::wstring const& source_path) const {
  std::optional<EntryInfo> const info = pass.source_side().entry(source_path);
  if (!info) return {LinkTarget::Kind::NoAnswer, {}};
  if (!info->resolves) return {LinkTarget::Kind::Unresolved, {}};
  if (info->target_is_dir) {
    std::optional<std::wstring> const real = pass.source_side().real_path(source_path);
    if (!real) return {LinkTarget::Kind::Unresolved, {}};
    return {LinkTarget::Kind::DirectoryTarget, Utilities::to_path(*real)};
  }
  return {LinkTarget::Kind::FileTarget, {}};
}

// For a local link, is_regular already means it leads to a file. Otherwise the link is resolved
// with canonical. A resolved path that is not a folder (a special file, say) also counts as
// Unresolved and so as dangling.
SyncTree::LinkTarget SyncTree::link_target(Entry const& entry,
                                           std::wstring const& source_path) const {
  if (pass.source_side().remote()) return remote_link_target(source_path);
  if (entry.is_regular) return {LinkTarget::Kind::FileTarget, {}};
  std::error_code ec;
  fs::path const resolved = fs::canonical(Utilities::to_path(source_path), ec);
  if (ec) return {LinkTarget::Kind::Unresolved, {}};
  if (fs::is_directory(resolved, ec)) return {LinkTarget::Kind::DirectoryTarget, resolved};
  return {LinkTarget::Kind::Unresolved, {}};
}

void SyncTree::follow_link_entry(Entry const& entry, std::wstring const& source_path,
                                 std::wstring const& source_dir, std::wstring const& target_dir,
                                 Names const& target_dirs) {
  LinkTarget const target = link_target(entry, source_path);
  if (target.kind == LinkTarget::Kind::NoAnswer) return;
  if (target.kind == LinkTarget::Kind::FileTarget) {
    sync_file_entry(entry.name, source_dir, target_dir);
    return;
  }
  // The folder filter runs only after a link is known not to lead to a file. An unresolved link
  // that the filter rejects is therefore not counted as dangling.
  if (!pass.filter.admits(entry.name, EntryKind::Directory)) return;
  if (target.kind == LinkTarget::Kind::Unresolved) {
    pass.tally.dangling.add(source_path);
    return;
  }
  // The trail is checked before the target is looked at, so a refused link leaves the target
  // untouched and is only counted.
  FollowRefusal const refusal = trail->refusal_of(target.resolved);
  if (refusal != FollowRefusal::none) {
    if (LinkTally::Count* counter = refused_links(refusal)) counter->add(source_path);
    return;
  }
  std::wstring const target_child =
      Utilities::util::with_trailing_char(target_dir, L'/') + entry.name;
  if (!target_usable(pass, target_child)) return;
  DirState const dir_state = subtree_state(entry.name, source_dir, target_dirs);
  // Enter and leave are paired on both the normal and the throwing path, so the trail's depth
  // matches the walk's even when an error unwinds to an outer guarded_entry.
  trail->enter_resolved(target.resolved);
  try {
    sync_tree(source_path, target_child, dir_state);
  } catch (...) {
    trail->leave();
    throw;
  }
  trail->leave();
}

// Link mode: a local junction is only counted and never turned into a link job; any other link
// that passes the filter is recreated under the same name in the target folder.
void SyncTree::sync_link_entry(Entry const& entry, std::wstring const& source_path,
                               std::wstring const& target_dir) {
  if (link_filtered(pass, entry.name, source_path, pass.source_side(), entry.is_dir)) return;
  if (!pass.source_side().remote() &&
      Utilities::symlink_util::junction(Utilities::to_path(source_path))) {
    pass.tally.junctions.add(source_path);
    return;
  }
  std::wstring const target = Utilities::util::with_trailing_char(target_dir, L'/') + entry.name;
  run_link_job(pass, source_path, target);
}

}  // namespace KVO_Core
