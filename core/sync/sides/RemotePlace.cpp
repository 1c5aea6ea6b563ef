#include "core/sync/sides/RemotePlace.h"

#include "core/config/RemotePaths.h"
#include "core/remote/RemoteOps.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "utilities/FileTime.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

std::wstring account_name_of(std::wstring const& path) {
  std::size_t const colon = path.find(L':');
  if (colon == std::wstring::npos || colon == 0) return {};
  return path.substr(0, colon);
}

// The dispatch's reason for the failure just seen, with its text where it has one; 0 when it
// left none.
FailureLeft taken_failure() {
  FailureLeft left = ssh_take_failure();
  if (left.reason == fsu::unknown_error) return {};
  return left;
}

// A failed directory or rename operation without a reason of its own: filesystem_read_only on a
// read-only place, else the generic write reason.
PlaceFailure write_failure(RemoteBackend const& side, std::wstring const& path) {
  FailureLeft left = taken_failure();
  if (left.reason == 0)
    left.reason = side.ssh_read_only_filesystem(path) ? fsu::filesystem_read_only
                                                      : fsu::file_info_write_error;
  return {left.reason, path, {}, left.reason_text};
}

PlaceFailure taken_refusal(std::wstring const& path, fsu::FileInfoResult reason) {
  FailureLeft const left = ssh_take_failure();
  if (reason == 0) return {};
  // The text left belongs to the reason left, which the refusal need not be.
  return {reason, path, {}, left.reason == reason ? left.reason_text : std::wstring()};
}

// Fills an empty failure record of a failed transfer from the dispatch's reason.
void name_failure(RemoteBackend const& side, CopyResult result, std::wstring const& to,
                  bool to_here, CopyFailure& failure) {
  if (result != CopyResult::Failed || failure.reason != 0) {
    ssh_take_failure_reason();
    return;
  }
  if (FailureLeft const left = taken_failure(); left.reason != 0)
    failure = {left.reason,
               left.reason_text.empty() ? fsu::make_error_message(left.reason) : left.reason_text};
  else if (to_here && side.ssh_read_only_filesystem(to))
    failure = {fsu::filesystem_read_only,
               fsu::make_error_message(fsu::filesystem_read_only) + L": " + to};
}

Presence folder_presence_of(RemoteBackend const& side, std::wstring const& path) {
  Presence const presence = side.ssh_directory_presence(path);
  ssh_take_failure_reason();
  return presence;
}

// A failed removal; a store that says no more than that it failed is asked whether the file
// was there at all.
PlaceFailure removal_failure(RemoteBackend const& side, std::wstring const& path,
                             fsu::FileInfoResult reason) {
  PlaceFailure failure = taken_refusal(path, reason);
  if (failure.reason == fsu::file_info_write_error && !side.ssh_exists(path) &&
      ssh_take_failure_reason() == 0)
    failure.reason = fsu::file_not_exist;
  ssh_take_failure_reason();
  return failure;
}

EntryKind entry_kind(SshDirEntry const& entry) {
  if (entry.is_link) return EntryKind::Link;
  if (entry.is_dir) return EntryKind::Directory;
  if (entry.is_file) return EntryKind::File;
  return EntryKind::Other;
}

// A rename that failed: some stores say no more than that, so a taken destination and a missing
// source are told from what stands there now.
Renamed refused_rename(RemoteBackend const& side, std::wstring const& from, std::wstring const& to,
                       PlaceFailure& failure) {
  failure = write_failure(side, to);
  if (failure.reason == fsu::file_info_write_error) {
    if (side.ssh_exists(to))
      failure.reason = fsu::file_conflict;
    else if (!side.ssh_exists(from) && ssh_take_failure_reason() == 0)
      failure = {fsu::file_not_exist, from, {}};
    ssh_take_failure_reason();
  }
  return failure.reason == fsu::file_conflict ? Renamed::Taken : Renamed::Failed;
}

}  // namespace

RemotePlace::RemotePlace(std::wstring const& root) : account_name_(account_name_of(root)) {}

bool RemotePlace::holds(std::wstring const& path) const {
  return !account_name_.empty() && path.size() > account_name_.size() &&
         path[account_name_.size()] == L':' &&
         path.compare(0, account_name_.size(), account_name_) == 0;
}

std::shared_ptr<RemoteBackend const> RemotePlace::side_for(std::wstring const& path) const {
  if (!holds(path)) return side_of(path);
  std::call_once(side_looked_up_, [this] { side_ = side_of(account_name_ + L":"); });
  return side_;
}

bool RemotePlace::copies_at_once() const {
  return side_for(account_name_ + L":")->copies_at_once();
}

bool RemotePlace::can_name(std::wstring const& name) const {
  // Listed names differ from the entry names every store takes only by a backslash; asking the
  // account costs a look-up, so only such names ask.
  if (name.find(L'\\') == std::wstring::npos) return true;
  return side_for(account_name_ + L":")->holds_name(Utilities::util::wstring_to_string(name));
}

PlaceListing RemotePlace::list(std::wstring const& folder) const {
  std::vector<SshDirEntry> listed;
  PlaceListing listing;
  listing.complete = side_for(folder)->ssh_list_dir(folder, listed);
  FailureLeft const left = taken_failure();
  if (!listing.complete)
    listing.failure = {
        left.reason == 0 ? fsu::file_info_read_error : left.reason, folder, {}, left.reason_text};
  // A store without folders of its own lists a missing one as empty, and some stores say no
  // more than that a listing failed: what stands there now tells a missing folder.
  bool const ask =
      listing.complete ? listed.empty() : listing.failure.reason == fsu::file_info_read_error;
  if (ask && folder_presence_of(*side_for(folder), folder) == Presence::Absent) {
    listed.clear();
    listing.complete = false;
    listing.failure = {fsu::file_not_exist, folder, {}};
  }
  listing.entries.reserve(listed.size());
  for (SshDirEntry& entry : listed)
    listing.entries.push_back({std::move(entry.name), entry_kind(entry), entry.size});
  if (listing.complete || listing.failure.reason == fsu::file_not_exist)
    known_.listed(folder, listing.entries, listing.complete);
  // Only a complete listing says what stands there now.
  if (listing.complete)
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (!listed[i].is_file) continue;
      std::optional<std::filesystem::file_time_type> time;
      if (listed[i].mtime)
        time = Utilities::file_time::to_file_time(static_cast<std::time_t>(*listed[i].mtime));
      known_.described(Utilities::util::with_trailing_char(folder, L'/') + listing.entries[i].name,
                       listed[i].size, time);
    }
  return listing;
}

Standing RemotePlace::observe(std::wstring const& path, ObservedFile& seen, std::wstring&,
                              fsu::ChangeStamp*) const {
  if (known_.take_missing(path)) return Standing::Missing;
  if (std::optional<ObservedFile> const listed = known_.take_described(path)) {
    seen = *listed;
    return Standing::Present;
  }
  std::wstring const name = account_name_of(path);
  if (name.empty()) {
    Utilities::log_at(LogLevel::Error, translate("ssh_path_invalid") + path);
    return Standing::Unavailable;
  }
  std::optional<SshAccount> const* account = nullptr;
  std::optional<SshAccount> other;
  if (name == account_name_) {
    std::call_once(looked_up_, [&path, this] { account_ = get_account_from_path(path); });
    account = &account_;
  } else {
    other = get_account_from_path(path);
    account = &other;
  }
  if (!*account) {
    Utilities::log_at(LogLevel::Error, translate("ssh_account_not_found") + name);
    return Standing::Unavailable;
  }
  // In a folder that stands, a file the pass's listings did not show is looked for alone: a
  // missing answer then tells no more than the listing would have.
  bool const file_only = name == account_name_ && known_.file_look_suffices(path);
  try {
    SshFileInspector inspector(**account);
    std::string const remote = Utilities::util::wstring_to_string(path.substr(name.size() + 1));
    SshFileInfo const info =
        file_only ? inspector.inspect_file_only(remote) : inspector.inspect_file(remote);
    if (!info.exists) return Standing::Missing;
    seen.size = info.size;
    seen.mtime = Utilities::file_time::to_file_time(static_cast<std::time_t>(info.mtime));
    return Standing::Present;
  } catch (SshUnreachable const& e) {
    std::wstring const text = translate("ssh_not_reachable_for") + path + L": " +
                              Utilities::util::string_to_wstring(e.what());
    Utilities::log_at(LogLevel::Warning, text);
    // A server lost mid-pass gives up the run as a failure, not a pass with no errors.
    report_sync_refusal(text, e.reason);
  } catch (std::exception const& e) {
    log_and_report_error(translate("ssh_read_error_for") + path + L": " +
                         Utilities::util::string_to_wstring(e.what()));
  }
  return Standing::Unavailable;
}

std::optional<EntryInfo> RemotePlace::entry(std::wstring const& path) const {
  std::optional<SshLinkInfo> const info = side_for(path)->ssh_link_info(path);
  ssh_take_failure_reason();
  // A store without links still tells files from folders.
  if (!info && !side_for(path)->keeps_links()) {
    Presence const presence = side_for(path)->ssh_directory_presence(path);
    bool const found = presence != Presence::Unknown && side_for(path)->ssh_exists(path);
    fsu::FileInfoResult const reason = ssh_take_failure_reason();
    if (presence == Presence::Unknown || (!found && reason != 0)) return std::nullopt;
    bool const is_dir = presence == Presence::Present;
    return EntryInfo{found, false, is_dir, is_dir, found, {}};
  }
  if (!info) return std::nullopt;
  return EntryInfo{info->exists,        info->is_link,  info->is_dir,
                   info->target_is_dir, info->resolves, info->target};
}

bool RemotePlace::exists(std::wstring const& path) const {
  bool const found = side_for(path)->ssh_exists(path);
  ssh_take_failure_reason();
  return found;
}

Presence RemotePlace::folder(std::wstring const& path) const {
  if (known_.folder_present(path)) return Presence::Present;
  Presence const presence = side_for(path)->ssh_directory_presence(path);
  ssh_take_failure_reason();
  // Nothing stands below a folder that is not there; one that is there stands for the pass.
  if (presence == Presence::Absent)
    known_.listed(path, {}, false);
  else if (presence == Presence::Present)
    known_.made(path);
  return presence;
}

std::optional<std::wstring> RemotePlace::real_path(std::wstring const& path) const {
  std::optional<std::wstring> real = side_for(path)->ssh_real_path(path);
  ssh_take_failure_reason();
  return real;
}

CopyResult RemotePlace::write(Place const& from_side, std::wstring const& from,
                              std::wstring const& path, CopyFailure& failure) const {
  ssh_take_failure_reason();
  known_.touched(path);
  std::filesystem::path const local = Utilities::to_path(from);
  std::error_code size_error;
  std::error_code time_error;
  std::uintmax_t const sent =
      from_side.remote() ? 0 : std::filesystem::file_size(local, size_error);
  auto const time = from_side.remote() ? std::filesystem::file_time_type{}
                                       : std::filesystem::last_write_time(local, time_error);
  CopyResult const result = from_side.remote()
                                ? side_for(from)->copy_to(from, *side_for(path), path)
                                : side_for(path)->copy_fs_to_ssh(from, path);
  name_failure(*side_for(path), result, path, true, failure);
  // The size sent is what arrived when the store's answer proves it and the file kept its size;
  // the time sent is the file's where the store keeps it and the file kept its time.
  if (result == CopyResult::Done && !from_side.remote() && !size_error &&
      side_for(path)->upload_proves_size() &&
      std::filesystem::file_size(local, size_error) == sent && !size_error) {
    std::optional<std::filesystem::file_time_type> kept;
    std::time_t const seconds = Utilities::file_time::to_time_t(time);
    if (!time_error && side_for(path)->upload_keeps_time(seconds) &&
        std::filesystem::last_write_time(local, time_error) == time && !time_error)
      kept = Utilities::file_time::to_file_time(seconds);
    known_.uploaded(path, sent, kept);
  }
  return result;
}

std::optional<std::uint64_t> RemotePlace::listed_size(std::wstring const& path) const {
  return known_.take_listed_size(path);
}

std::optional<std::uint64_t> RemotePlace::written_size(std::wstring const& path) const {
  return known_.take_uploaded(path);
}

bool RemotePlace::drops_times(std::wstring const& path) const {
  return side_for(path)->drops_times();
}

CopyResult RemotePlace::read_into(std::wstring const& path, std::wstring const& local_file,
                                  CopyFailure& failure) const {
  ssh_take_failure_reason();
  CopyResult const result = side_for(path)->copy_ssh_to_fs(path, local_file);
  name_failure(*side_for(path), result, local_file, false, failure);
  return result;
}

// The dispatch publishes its uploads itself; a rename is all that is left to ask of it. No
// store renames over a name, so a replaced file steps aside until the new one stands.
PlaceFailure RemotePlace::publish(std::wstring const& staged, std::wstring const& path,
                                  bool replace) const {
  PlaceFailure failure;
  if (rename(staged, path, failure) != Renamed::Taken || !replace) return failure;
  std::wstring aside;
  for (int n = 0; n < 100 && aside.empty(); ++n) {
    std::wstring const candidate = path + L".old" + (n == 0 ? L"" : std::to_wstring(n));
    PlaceFailure moved;
    switch (rename(path, candidate, moved)) {
      case Renamed::Done:
        aside = candidate;
        break;
      case Renamed::Taken:
        break;
      case Renamed::Failed:
        return moved;
    }
  }
  if (aside.empty()) return failure;
  if (rename(staged, path, failure) != Renamed::Done) {
    PlaceFailure ignored;
    rename(aside, path, ignored);
    return failure;
  }
  side_for(aside)->ssh_remove_refusal(aside);
  ssh_take_failure_reason();
  return {};
}

Renamed RemotePlace::rename(std::wstring const& from, std::wstring const& to,
                            PlaceFailure& failure) const {
  ssh_take_failure_reason();
  known_.touched(from);
  known_.touched(to);
  if (side_for(from)->ssh_rename(from, to)) {
    failure = {};
    return Renamed::Done;
  }
  return refused_rename(*side_for(from), from, to, failure);
}

PlaceFailure RemotePlace::remove_file(std::wstring const& path) const {
  known_.touched(path);
  std::shared_ptr<RemoteBackend const> const side = side_for(path);
  return removal_failure(*side, path, side->ssh_remove_refusal(path));
}

PlaceFailure RemotePlace::discard(std::wstring const& path) const {
  known_.touched(path);
  std::shared_ptr<RemoteBackend const> const side = side_for(path);
  return removal_failure(*side, path, side->ssh_remove_refusal(path));
}

PlaceFailure RemotePlace::remove_empty_folder(std::wstring const& path) const {
  known_.touched(path);
  PlaceFailure failure = taken_refusal(path, side_for(path)->ssh_rmdir_refusal(path));
  // A server may refuse a folder that is not empty with no more than a generic failure.
  if (failure.reason == fsu::file_info_write_error) {
    std::vector<SshDirEntry> inside;
    if (side_for(path)->ssh_list_dir(path, inside) && !inside.empty())
      failure.reason = fsu::file_conflict;
    ssh_take_failure_reason();
  }
  return failure;
}

std::optional<std::filesystem::perms> RemotePlace::folder_rights(std::wstring const& path) const {
  std::optional<std::uint32_t> const rights = side_for(path)->ssh_folder_rights(path);
  // Asked for a folder still to be made: a failure here is for that making to tell.
  ssh_take_failure_reason();
  if (!rights) return std::nullopt;
  return static_cast<std::filesystem::perms>(*rights);
}

PlaceFailure RemotePlace::make_folders(std::wstring const& path,
                                       std::optional<std::filesystem::perms> rights) const {
  // The owner fills the folder: it keeps full rights over it.
  return make_folders_as(
      path, rights ? FolderMode{(static_cast<std::uint32_t>(*rights) & 07777) | 0700, true}
                   : FolderMode{});
}

PlaceFailure RemotePlace::make_folders_as(std::wstring const& path, FolderMode mode) const {
  // A folder listed or made in this pass is not asked for again.
  if (known_.folder_present(path)) return {};
  Presence const presence = known_.folder_absent(path) ? Presence::Absent : folder(path);
  ssh_take_failure_reason();
  if (presence == Presence::Present) return {};
  bool const absent = presence == Presence::Absent;
  bool made = false;
  if (absent) {
    std::size_t const slash = path.rfind(L'/');
    std::size_t const colon = path.find(L':');
    if (slash != std::wstring::npos && colon != std::wstring::npos && slash > colon + 1)
      if (PlaceFailure failure =
              make_folders_as(path.substr(0, slash), FolderMode{mode.bits, false}))
        return failure;
    made = side_for(path)->ssh_mkdir(path, mode);
  } else {
    made = ssh_mkdir_p(path, mode);
  }
  if (!made) return write_failure(*side_for(path), path);
  known_.made(path);
  // A folder this pass made holds nothing yet: what it puts there is not looked for first.
  if (absent) known_.listed(path, {}, true);
  return {};
}

// Times and rights on the server travel with the upload itself.
PlaceFailure RemotePlace::set_time(std::wstring const& path,
                                   std::filesystem::file_time_type const&) const {
  return {fsu::unsupported_operation, path, {}};
}

PlaceFailure RemotePlace::set_rights(std::wstring const& path, std::filesystem::perms) const {
  return {fsu::unsupported_operation, path, {}};
}

std::optional<std::wstring> RemotePlace::read_link(std::wstring const& path) const {
  std::optional<EntryInfo> const info = entry(path);
  if (!info || !info->is_link || info->target.empty()) return std::nullopt;
  return info->target;
}

PlaceFailure RemotePlace::make_link(std::wstring const& text, std::wstring const& path,
                                    bool) const {
  ssh_take_failure_reason();
  known_.touched(path);
  fsu::FileInfoResult const reason = side_for(path)->ssh_create_link(text, path);
  return taken_refusal(path, reason);
}

bool RemotePlace::read_only(std::wstring const& path) const {
  bool const read_only = side_for(path)->ssh_read_only_filesystem(path);
  ssh_take_failure_reason();
  return read_only;
}

std::pair<std::uint64_t, bool> RemotePlace::room(std::wstring const& path,
                                                 bool old_destination_kept) const {
  auto const room = side_for(path)->ssh_room_for(path, old_destination_kept);
  ssh_take_failure_reason();
  return room;
}

bool RemotePlace::keeps_links(std::wstring const& path) const {
  return side_for(path)->keeps_links();
}

bool RemotePlace::listing_answers_looks(std::wstring const& folder) const {
  // Names the pass knows already (listed, found missing, or a folder it made) need no listing.
  return !known_.names_known(folder) && side_for(folder)->listing_gives_times();
}

fsu::FileInfoResult RemotePlace::remove_leftover(std::wstring const& path) const {
  fsu::FileInfoResult const reason = side_for(path)->ssh_remove_refusal(path);
  ssh_take_failure_reason();
  return reason;
}

fsu::FileInfoResult RemotePlace::remove_unwritten(std::wstring const& path) const {
  fsu::FileInfoResult const reason = side_for(path)->ssh_remove_unwritten_refusal(path);
  ssh_take_failure_reason();
  return reason;
}

fsu::FileInfoResult RemotePlace::settle_aside(std::wstring const& aside,
                                              std::wstring const& path) const {
  fsu::FileInfoResult const reason = side_for(aside)->ssh_settle_aside_refusal(aside, path);
  ssh_take_failure_reason();
  return reason;
}

std::optional<bool> RemotePlace::abort_upload(std::wstring const& path,
                                              std::string const& upload_id) const {
  std::optional<bool> const aborted = side_for(path)->abort_upload(path, upload_id);
  ssh_take_failure_reason();
  return aborted;
}

std::optional<bool> RemotePlace::abort_uploads_of(std::wstring const& path) const {
  std::optional<bool> const aborted = side_for(path)->abort_uploads_of(path);
  ssh_take_failure_reason();
  return aborted;
}

}  // namespace KVO_Core
