#include "core/sync/pass/PassContext.h"

#include "core/config/VolumeName.h"
#include "core/run/LeftOut.h"
#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/FailureGuard.h"
#include "core/sync/common/ReportedOnce.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/flow/CopyPipeline.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/MountedDrives.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

void target_names_changed(OpenFolders* open) {
  for (; open != nullptr; open = open->enclosing) {
    open->target_changed = true;
    open->target_empty = false;
  }
}

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;

namespace {

ReportedOnce refused_items;

void report_undecodable(std::wstring const& directory) {
  Utilities::log_at(LogLevel::Debug, std::wstring(L"skipped, name is not UTF-8, in: ") + directory);
  report_undecodable_name_skipped(directory);
}

bool is_separator(wchar_t c) { return c == L'/'; }

std::wstring root_of(std::unique_ptr<SyncPath> const& side, std::wstring const& given) {
  if (!given.empty()) return given;
  if (!side) return {};
  if (side->kind == SyncPath::Ssh) return side->path();
  return without_volume_spec(side->path());
}

}  // namespace

MoveMode move_mode(SyncItem const& item) {
  MoveMode mode;
  if (item.flags.delAftercopy && item.source() && item.source()->kind != SyncPath::Ssh) {
    mode.source_read_only = Utilities::FilesystemUtil::read_only_filesystem(
        Utilities::to_path(without_volume_spec(item.source()->path())));
    mode.moves = !mode.source_read_only;
  }
  return mode;
}

PassContext::PassContext(SyncItem pass_item, std::uint64_t& count, bool dry_run, SyncState* state,
                         std::wstring const& source_root, std::wstring const& target_root,
                         PlacePair const* sides)
    : item(std::move(pass_item)),
      count(count),
      dry_run(dry_run),
      sides(sides ? *sides : sides_of(item)),
      state(state) {
  MoveMode const mode = move_mode(item);
  source_read_only = mode.source_read_only;
  moves = mode.moves;
  this->source_root = root_of(item.source(), source_root);
  this->target_root = root_of(item.target(), target_root);
}

std::wstring side_path(PassContext const& pass, std::wstring const& relative, bool target) {
  std::wstring const& root = target ? pass.target_root : pass.source_root;
  return Utilities::util::with_trailing_char(root, L'/') + relative;
}

std::wstring state_key(PassContext const& pass, std::wstring const& path) {
  std::wstring candidate = path;
  std::wstring const& root = pass.source_root;
  if (!root.empty() && path.compare(0, root.size(), root) == 0 &&
      (path.size() == root.size() || is_separator(path[root.size()]) || is_separator(root.back())))
    candidate = path.substr(root.size());
  std::size_t const first = candidate.find_first_not_of(L'/');
  candidate = first == std::wstring::npos ? std::wstring() : candidate.substr(first);
  if (candidate.empty()) {
    std::size_t const last = path.rfind(L'/');
    candidate = last == std::wstring::npos ? path : path.substr(last + 1);
  }
  return candidate;
}

bool staging_entry(std::wstring const& name) { return Utilities::staging::staging_name(name); }

void keep_below(PassContext const& pass, std::wstring const& directory_key) {
  if (pass.state) pass.state->keep_below(directory_key);
  if (pass.sent) pass.sent->keep_below(directory_key);
}

void publish_copies(PassContext const& pass) {
  if (pass.copies) pass.copies->drain();
}

void guarded_entry(std::wstring const& source, std::wstring const& target,
                   std::function<void()> const& job) {
  // A listing that failed was reported by the listing itself.
  guard_failures<ListingFailed>(
      job, [&](std::filesystem::filesystem_error const& e) { report_failure(source, e); },
      [&](std::wstring const& message) {
        log_and_report_error(ErrorLine{source, target, message}, source + L": " + message);
      },
      [&] {
        log_and_report_error(
            ErrorLine{source, target, std::wstring(L" - ") + translate("unknown_error")},
            translate("unknown_error_for") + source);
      });
}

void report_failure(std::wstring const& path, std::filesystem::filesystem_error const& e) {
  std::wstring const text = Utilities::FilesystemUtil::failure_text(e.code()) + L": " +
                            (e.path1().empty() ? path : Utilities::from_path(e.path1()));
  log_and_report_error(text, Utilities::FilesystemUtil::reason_for_failure(e.code()));
}

bool drive_not_exist(std::wstring const& path, Place const& side) {
  Utilities::log_at(LogLevel::Debug, std::wstring(L"drive_not_exist: ") + path);
  if (!side.has_volumes()) return false;
  if (Utilities::MountedDrives::instance().drive_mounted(Utilities::to_path(path), path))
    return false;
  Utilities::log_at(LogLevel::Debug, L"drive_not_exist: TRUE");
  return true;
}

bool local_dir_created(std::wstring const& path, char const* message_id,
                       std::optional<std::filesystem::perms> rights) {
  std::error_code ec;
  std::filesystem::path const folder = Utilities::to_path(path);
  FileInfoResult const reason =
      rights ? Utilities::FilesystemUtil::create_directory_refusal(folder, *rights, ec)
             : Utilities::FilesystemUtil::create_directory_refusal(folder, ec);
  if (reason == 0) return true;
  std::wstring const text =
      translate(message_id) + path + L": " + Utilities::FilesystemUtil::failure_text(ec);
  log_and_report_error(text, Utilities::FilesystemUtil::reason_for_failure(ec));
  return false;
}

std::optional<std::filesystem::perms> rights_like(Place const& side, std::wstring const& folder) {
  if (folder.empty()) return std::nullopt;
  return side.folder_rights(side.has_volumes() ? without_volume_spec(folder) : folder);
}

std::optional<std::filesystem::perms> rights_for_made(Place const& side, std::wstring const& folder,
                                                      Place const& other,
                                                      std::wstring const& like) {
  // Asked for a local folder only when it is really missing (most are there before a copy).
  // Between two servers a request per folder and pass would be too dear: the server's default
  // stands.
  if (side.remote() ? other.remote()
                    : side.folder(without_volume_spec(folder)) == Presence::Present)
    return std::nullopt;
  return rights_like(other, like);
}

bool create_target_dir_if_not_exist(PassContext const& pass, std::wstring const& directory,
                                    std::wstring const& like) {
  Utilities::log_at(LogLevel::Debug, std::wstring(L"create_target_dir_if_not_exist: ") + directory);
  if (pass.dry_run) return true;
  std::wstring const dir = directory.empty()
                               ? (pass.item.target() ? pass.item.target()->path() : std::wstring())
                               : directory;
  std::wstring const source_dir =
      directory.empty() && like.empty() && pass.item.source() ? pass.item.source()->path() : like;
  Place const& side = pass.target_side();
  if (drive_not_exist(dir, side)) return true;
  std::optional<std::filesystem::perms> const rights =
      rights_for_made(side, dir, pass.source_side(), source_dir);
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

bool skip_undecodable(std::string const& name, std::wstring const& directory) {
  if (Utilities::util::valid_utf8(name)) return false;
  report_undecodable(directory);
  return true;
}

bool skip_unnamable(PassContext const& pass, PlaceEntry const& entry, std::wstring const& directory,
                    Place const& side, SkippedNames& skipped) {
  if (!entry.decodable) {
    report_undecodable(directory);
    return true;
  }
  Place const& other = &side == pass.sides.source.get() ? *pass.sides.target : *pass.sides.source;
  if (other.can_name(entry.name)) return false;
  skipped.skip(Utilities::util::wstring_to_string(entry.name));
  return true;
}

PlaceListing named_only(PassContext const& pass, Place const& side, std::wstring const& folder,
                        PlaceListing listing) {
  if (!side.remote()) return listing;
  Place const& other = &side == pass.sides.source.get() ? *pass.sides.target : *pass.sides.source;
  SkippedNames skipped(folder, "name_not_held_skipped");
  std::erase_if(listing.entries, [&](PlaceEntry const& entry) {
    if (other.can_name(entry.name)) return false;
    skipped.skip(Utilities::util::wstring_to_string(entry.name));
    return true;
  });
  if (listing.complete) skipped.settle();
  return listing;
}

bool mark_refused(std::wstring const& key) { return refused_items.insert(key); }

void clear_refused(std::wstring const& key) { refused_items.erase(key); }

bool deleted(std::wstring const& path, Place const& side, char const* message_id) {
  PlaceFailure const failure = side.discard(path);
  if (!failure) return true;
  if (failure.reason == FileInfoResult::file_not_exist) {
    Utilities::log_at(LogLevel::Debug, std::wstring(L"deleted: already gone: ") + path);
    return true;
  }
  report_side_failure(message_id, failure);
  return false;
}

void report_side_failure(char const* message_id, PlaceFailure const& failure) {
  log_and_report_error(side_failure_text(message_id, failure), failure.reason);
}

bool PassContext::links_as_links() const { return item.flags.symlinks == SymlinkMode::AsLink; }

bool PassContext::follows_links() const {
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

std::wstring known_reason(FileInfoResult reason) {
  if (reason == FileInfoResult::file_info_write_error) return {};
  return L" (" + Utilities::FilesystemUtil::make_error_message(reason) + L")";
}

std::wstring known_reason(PlaceFailure const& failure) {
  if (failure.reason_text.empty()) return known_reason(failure.reason);
  return L" (" + failure.reason_text + L")";
}

bool report_refused_login(PlaceFailure const& failure) {
  char const* id = nullptr;
  if (failure.reason == FileInfoResult::authentication_failed ||
      failure.reason == FileInfoResult::access_token_expired)
    id = "ssh_login_refused_for";
  else if (failure.reason == FileInfoResult::permission_denied)
    id = "ssh_permission_refused_for";
  if (!id) return false;
  std::wstring const account = failure.path.substr(0, failure.path.find(L':'));
  report_sync_refusal(translate(id, {account}) + failure.path + known_reason(failure),
                      failure.reason);
  return true;
}

std::wstring side_failure_text(char const* message_id, PlaceFailure const& failure) {
  return translate(message_id) + failure.path + known_reason(failure);
}

}  // namespace KVO_Core
