/*
 * Holds what one sync pass shares: the item, its filter, counter, dry-run flag, sides, state and
 * roots. It also holds the helpers that map paths to roots and state keys and make missing
 * folders. Roots given by the caller win over those taken from the item. Both folder-making
 * helpers return true in a dry run, report a refused login on its own, and otherwise report a
 * failure and return false.
 */
#include "core/sync/pass/PassContext.h"

#include "core/config/VolumeName.h"
#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/sync/common/MoveMode.h"
#include "core/sync/flow/CopyPipeline.h"
#include "core/sync/sides/SideFailures.h"
#include "core/sync/sides/SideFolders.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

bool is_separator(wchar_t c) { return c == L'/'; }

// A given root wins; an SSH path stays as it is; other paths lose their volume spec; no side gives
// an empty root.
std::wstring root_of(std::unique_ptr<SyncPath> const& side, std::wstring const& given) {
  if (!given.empty()) return given;
  if (!side) return {};
  if (side->kind == SyncPath::Ssh) return side->path();
  return without_volume_spec(side->path());
}

}  // namespace

PassContext::PassContext(SyncItem pass_item, std::uint64_t& count, bool dry_run, SyncState* state,
                         std::wstring const& source_root, std::wstring const& target_root,
                         PlacePair const* sides)
    : item(std::move(pass_item)),
      filter(item),
      count(count),
      dry_run(dry_run),
      sides(sides ? *sides : sides_of(item)),
      state(state) {
  // The move mode is taken from the moved-in member item, not from the argument.
  MoveMode const mode = move_mode(item);
  source_read_only = mode.source_read_only;
  moves = mode.moves;
  this->source_root = root_of(item.source(), source_root);
  this->target_root = root_of(item.target(), target_root);
}

bool PassContext::links_as_links() const { return item.flags.symlinks == SymlinkMode::AsLink; }

bool PassContext::follows_links() const {
  // Links are followed only by one-way items that do not delete after copying.
  return item.flags.symlinks == SymlinkMode::Follow && !item.flags.twoWaySync &&
         !item.flags.delAftercopy;
}

bool PassContext::completes_moves() const {
  return moves && !item.flags.twoWaySync && !item.flags.syncDeletions;
}

bool PassContext::stop_requested() const { return RunContext::stopping(); }

Place const& PassContext::side_of(std::wstring const& path) const {
  return side_holding(sides, path);
}

bool PassContext::source_remote() const { return sides.source->remote(); }

bool PassContext::target_remote() const { return sides.target->remote(); }

std::wstring side_path(PassContext const& pass, std::wstring const& relative, bool target) {
  std::wstring const& root = target ? pass.target_root : pass.source_root;
  // E.g. root "/r" and relative "a" give "/r/a".
  return Utilities::util::with_trailing_char(root, L'/') + relative;
}

std::wstring state_key(PassContext const& pass, std::wstring const& path) {
  std::wstring candidate = path;
  std::wstring const& root = pass.source_root;
  // The root matches only on a separator boundary: with root "/src", "/src/a/b" gives "a/b", but
  // "/srcx/a" keeps the whole path, which becomes "srcx/a" once its leading slashes go.
  if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || is_separator(path[root.size()]) || is_separator(root.back())))
    candidate = path.substr(root.size());
  std::size_t const first = candidate.find_first_not_of(L'/');
  candidate = first == std::wstring::npos ? std::wstring() : candidate.substr(first);
  // The root itself would give an empty key, so its last component is used: "/src" gives "src".
  if (candidate.empty()) {
    std::size_t const last = path.rfind(L'/');
    candidate = last == std::wstring::npos ? path : path.substr(last + 1);
  }
  return candidate;
}

void keep_below(PassContext const& pass, std::wstring const& directory_key) {
  if (pass.state) pass.state->keep_below(directory_key);
  if (pass.sent) pass.sent->keep_below(directory_key);
}

void publish_copies(PassContext const& pass) {
  if (pass.copies) pass.copies->drain();
}

bool create_target_dir_if_not_exist(PassContext const& pass, std::wstring const& directory,
                                    std::wstring const& like) {
  Utilities::log_at(LogLevel::Debug, std::wstring(L"create_target_dir_if_not_exist: ") + directory);
  if (pass.dry_run) return true;
  // An empty directory means the item's target path, and only then does an empty like default to
  // the item's source path.
  std::wstring const dir = directory.empty()
                               ? (pass.item.target() ? pass.item.target()->path() : std::wstring())
                               : directory;
  std::wstring const source_dir =
      directory.empty() && like.empty() && pass.item.source() ? pass.item.source()->path() : like;
  Place const& side = pass.target_side();
  // A missing drive is not created and counts as success.
  if (drive_not_exist(dir, side)) return true;
  std::optional<std::filesystem::perms> const rights =
      rights_for_made(side, dir, pass.source_side(), source_dir);
  // Local folders are made by local_dir_created, with rights copied from the matching folder of
  // the other side.
  if (!side.remote())
    return local_dir_created(without_volume_spec(dir), "target_dir_not_creatable", rights);
  PlaceFailure const failure = side.make_folders(dir, rights);
  if (!failure) return true;
  if (report_refused_login(failure)) return false;
  log_and_report_error(ErrorLine{translate("ssh_dir_create_error") + dir},
                       side_failure_text("ssh_target_dir_not_creatable", failure), failure.reason);
  return false;
}

bool create_source_dir(PassContext const& pass, std::wstring const& directory,
                       std::wstring const& like) {
  Utilities::log_at(LogLevel::Debug, std::wstring(L"create_source_dir: ") + directory);
  if (pass.dry_run) return true;
  Place const& side = pass.source_side();
  // Rights mirror the matching target folder named by like.
  std::optional<std::filesystem::perms> const rights =
      rights_for_made(side, directory, pass.target_side(), like);
  if (!side.remote()) return local_dir_created(directory, "source_dir_create_error", rights);
  PlaceFailure const failure = side.make_folders(directory, rights);
  if (!failure) return true;
  if (report_refused_login(failure)) return false;
  log_and_report_error(ErrorLine{translate("source_dir_create_error"), directory},
                       side_failure_text("source_dir_create_error", failure), failure.reason);
  return false;
}

}  // namespace KVO_Core
