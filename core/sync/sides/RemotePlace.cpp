/*
 * Answers Place for the paths of one account, written "name:path". The account and its backend are
 * looked up once each, when first needed. Paths of other accounts are parsed on every call
 * instead. Most calls map the path with at, ask the backend that backend_for picks, and then call
 * ssh_take_failure_reason, so the failure left by the backend does not carry over into a later
 * call. known_ is a cache for the pass: list and folder fill it, and observe, listed_size,
 * written_size and listing_answers_looks read from it, so a file shown by a complete listing needs
 * no look of its own.
 */
#include "core/sync/sides/RemotePlace.h"

#include "core/config/RemotePaths.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/SshFileInspector.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/sides/RemotePlaceFailure.h"
#include "utilities/FileTime.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using remote_place::taken_failure;
using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

// Example: "acct:docs/a" gives "acct". A path with no colon, or one that starts with a colon,
// gives an empty name.
std::wstring account_name_of(std::wstring const& path) {
  std::size_t const colon = path.find(L':');
  if (colon == std::wstring::npos || colon == 0) return {};
  return path.substr(0, colon);
}

// Clears the failure reason the presence query leaves, so list's taken failure is not overwritten
// later by a stale one.
Presence folder_presence_of(RemoteBackend const& backend, RemotePath const& path) {
  Presence const presence = backend.folder_presence(path);
  ssh_take_failure_reason();
  return presence;
}

// The link test comes first, so a link to a folder is a Link, as PlaceEntry requires.
EntryKind entry_kind(SshDirEntry const& entry) {
  if (entry.is_link) return EntryKind::Link;
  if (entry.is_dir) return EntryKind::Directory;
  if (entry.is_file) return EntryKind::File;
  return EntryKind::Other;
}

}  // namespace

// Only the name is kept here; the account itself is looked up on first use.
RemotePlace::RemotePlace(std::wstring const& root) : account_name_(account_name_of(root)) {}

// Example for account "acct": "acct:x" is held, while "acct" (no longer than the name) and
// "acct2:x" (the character after the name is not a colon) are not. An empty name holds no path.
bool RemotePlace::holds(std::wstring const& path) const {
  return !account_name_.empty() && path.size() > account_name_.size() &&
         path[account_name_.size()] == L':' &&
         path.compare(0, account_name_.size(), account_name_) == 0;
}

std::optional<SshAccount> const& RemotePlace::account() const {
  // call_once runs the look-up once even when several copy threads ask; an account that is not
  // found stays none for the life of the place.
  std::call_once(looked_up_, [this] { account_ = get_account_from_path(account_name_ + L":"); });
  return account_;
}

RemotePath RemotePlace::at(std::wstring const& path) const {
  // Paths of another account are parsed on each call; this account's paths reuse the cached
  // account.
  if (!holds(path)) return parse_remote_path(path);
  return remote_path_on(account(), path);
}

AccountBackend RemotePlace::backend_for(RemotePath const& path) const {
  if (!holds(path.text)) return backend_of(path);
  // One backend, built from the account's home folder "name:", serves every path of this account.
  std::call_once(backend_looked_up_, [this] {
    backend_.emplace(backend_of(remote_path_on(account(), account_name_ + L":")));
  });
  return *backend_;
}

bool RemotePlace::copies_at_once() const {
  return backend_for(at(account_name_ + L":"))->features().copies_at_once;
}

bool RemotePlace::brings_mode() const {
  return backend_for(at(account_name_ + L":"))->features().downloads_bring_mode;
}

bool RemotePlace::can_name(std::wstring const& name) const {
  // Listed names differ from the entry names every store takes only by a backslash; asking the
  // account costs a look-up, so only such names ask.
  if (name.find(L'\\') == std::wstring::npos) return true;
  return backend_for(at(account_name_ + L":"))
      ->features()
      .holds_name(Utilities::util::wstring_to_string(name));
}

// Example: a complete but empty listing of a folder the backend reports Absent becomes an
// incomplete listing with file_not_exist. A failed listing with a specific reason is returned as
// it is, without asking whether the folder exists.
PlaceListing RemotePlace::list(std::wstring const& folder) const {
  std::vector<SshDirEntry> listed;
  PlaceListing listing;
  RemotePath const at_folder = at(folder);
  AccountBackend const backend = backend_for(at_folder);
  listing.complete = backend->list_folder(at_folder, listed);
  // Taken right after the listing, before folder_presence_of runs and clears the reason.
  FailureLeft const left = taken_failure();
  if (!listing.complete)
    listing.failure = {
        left.reason == 0 ? fsu::file_info_read_error : left.reason, folder, {}, left.reason_text};
  // A store without folders of its own lists a missing one as empty, and some stores say no
  // more than that a listing failed: what stands there now tells a missing folder.
  bool const ask =
      listing.complete ? listed.empty() : listing.failure.reason == fsu::file_info_read_error;
  if (ask && folder_presence_of(*backend, at_folder) == Presence::Absent) {
    listed.clear();
    listing.complete = false;
    listing.failure = {fsu::file_not_exist, folder, {}};
  }
  // entries[i] stays paired with listed[i]; the loop below relies on that and reads each name from
  // entries, because the names in listed have been moved out.
  listing.entries.reserve(listed.size());
  for (SshDirEntry& entry : listed)
    listing.entries.push_back({std::move(entry.name), entry_kind(entry), entry.size});
  // Complete listings and missing folders go into known_; any other failed listing leaves known_
  // as it was.
  if (listing.complete || listing.failure.reason == fsu::file_not_exist)
    known_.listed(folder, listing.entries, listing.complete);
  // Only a complete listing says what stands there now.
  if (listing.complete)
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (!listed[i].is_file) continue;
      std::optional<std::filesystem::file_time_type> time;
      // Times arrive as seconds; a file listed without a time is recorded with none.
      if (listed[i].mtime)
        time = Utilities::file_time::to_file_time(static_cast<std::time_t>(*listed[i].mtime));
      known_.described(Utilities::util::with_trailing_char(folder, L'/') + listing.entries[i].name,
                       listed[i].size, time);
    }
  return listing;
}

Standing RemotePlace::observe(std::wstring const& path, ObservedFile& seen,
                              std::wstring& error_text, fsu::ChangeStamp*) const {
  // Answers kept by list or folder come first, so a path already known to be missing, or described
  // by a complete listing, needs no connection.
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
  std::optional<SshAccount> other;
  // A path on another account has its account looked up on every call, without caching.
  if (name != account_name_) other = get_account_from_path(path);
  std::optional<SshAccount> const& account = name == account_name_ ? this->account() : other;
  if (!account) {
    Utilities::log_at(LogLevel::Error, translate("ssh_account_not_found") + name);
    return Standing::Unavailable;
  }
  // In a folder that stands, a file the pass's listings did not show is looked for alone: a
  // missing answer then tells no more than the listing would have.
  bool const file_only = name == account_name_ && known_.file_look_suffices(path);
  try {
    SshFileInspector inspector(*account);
    // Example: "acct:docs/a" becomes "docs/a" for the inspector.
    std::string const remote = Utilities::util::wstring_to_string(path.substr(name.size() + 1));
    SshFileInfo const info =
        file_only ? inspector.inspect_file_only(remote) : inspector.inspect_file(remote);
    // Missing returns without a log line of its own.
    if (!info.exists) return Standing::Missing;
    // A folder at a file's name is no file that could be copied over or compared.
    if (info.is_dir) {
      std::wstring const text = fsu::make_error_message(fsu::invalid_file_type) + L": " + path;
      Utilities::log_at(LogLevel::Info, text);
      if (error_text.empty()) error_text = text;
      return Standing::Unreadable;
    }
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
  // Reached only through one of the catches above, after the failure has been logged and reported.
  return Standing::Unavailable;
}

// Without must_exist, the answer is true once an inspector for the path's account has been made;
// the path itself is not looked at.
bool RemotePlace::reachable(RemotePath const& path, bool must_exist) {
  if (!path.account) return false;
  SshFileInspector inspector(*path.account);
  if (!must_exist) return true;
  return inspector.inspect_file(path.path).exists;
}

std::optional<EntryInfo> RemotePlace::entry(std::wstring const& path) const {
  RemotePath const entry_at = at(path);
  AccountBackend const backend = backend_for(entry_at);
  std::optional<SshLinkInfo> const info = backend->link_info(entry_at);
  ssh_take_failure_reason();
  // A store without links still tells files from folders.
  if (!info && !backend->features().keeps_links) {
    Presence const presence = backend->folder_presence(entry_at);
    // exists is asked only when presence is known. An entry that was not found but left a failure
    // reason gives none, not a missing entry.
    bool const found = presence != Presence::Unknown && backend->exists(entry_at);
    fsu::FileInfoResult const reason = ssh_take_failure_reason();
    if (presence == Presence::Unknown || (!found && reason != 0)) return std::nullopt;
    bool const is_dir = presence == Presence::Present;
    return EntryInfo{found, false, is_dir, is_dir, found, {}};
  }
  // A store that keeps links but gave no link data gives none.
  if (!info) return std::nullopt;
  return EntryInfo{info->exists,        info->is_link,  info->is_dir,
                   info->target_is_dir, info->resolves, info->target};
}

bool RemotePlace::exists(std::wstring const& path) const {
  RemotePath const remote = at(path);
  bool const found = backend_for(remote)->exists(remote);
  ssh_take_failure_reason();
  return found;
}

Presence RemotePlace::folder(std::wstring const& path) const {
  // A folder known to stand for this pass is answered without asking the backend. An Absent answer
  // is recorded as an empty, incomplete listing, so nothing below it is looked for again; Unknown
  // records nothing.
  if (known_.folder_present(path)) return Presence::Present;
  RemotePath const remote = at(path);
  Presence const presence = backend_for(remote)->folder_presence(remote);
  ssh_take_failure_reason();
  // Nothing stands below a folder that is not there; one that is there stands for the pass.
  if (presence == Presence::Absent)
    known_.listed(path, {}, false);
  else if (presence == Presence::Present)
    known_.made(path);
  return presence;
}

std::optional<std::wstring> RemotePlace::real_path(std::wstring const& path) const {
  RemotePath const remote = at(path);
  std::optional<std::wstring> real = backend_for(remote)->real_path(remote);
  ssh_take_failure_reason();
  return real;
}

std::optional<std::uint64_t> RemotePlace::listed_size(std::wstring const& path) const {
  return known_.take_listed_size(path);
}

std::optional<std::uint64_t> RemotePlace::written_size(std::wstring const& path) const {
  return known_.take_uploaded(path);
}

// Decided per backend, so it applies to every path on that backend.
bool RemotePlace::drops_times(std::wstring const& path) const {
  return backend_for(at(path))->features().drops_times;
}

std::optional<std::filesystem::perms> RemotePlace::folder_rights(std::wstring const& path) const {
  RemotePath const remote = at(path);
  std::optional<std::uint32_t> const rights = backend_for(remote)->folder_rights(remote);
  // Asked for a folder still to be made: a failure here is for that making to tell.
  ssh_take_failure_reason();
  if (!rights) return std::nullopt;
  // The backend's permission bits are cast directly into std::filesystem::perms.
  return static_cast<std::filesystem::perms>(*rights);
}

std::optional<std::wstring> RemotePlace::read_link(std::wstring const& path) const {
  std::optional<EntryInfo> const info = entry(path);
  // A link whose text is empty or could not be read gives none, the same as a path that is no
  // link.
  if (!info || !info->is_link || info->target.empty()) return std::nullopt;
  return info->target;
}

bool RemotePlace::read_only(std::wstring const& path) const {
  RemotePath const remote = at(path);
  bool const read_only = backend_for(remote)->read_only(remote);
  ssh_take_failure_reason();
  return read_only;
}

std::pair<std::uint64_t, bool> RemotePlace::room(std::wstring const& path,
                                                 bool old_destination_kept) const {
  RemotePath const remote = at(path);
  auto const room = backend_for(remote)->room_for(remote, old_destination_kept);
  ssh_take_failure_reason();
  return room;
}

bool RemotePlace::keeps_links(std::wstring const& path) const {
  return backend_for(at(path))->features().keeps_links;
}

bool RemotePlace::listing_answers_looks(std::wstring const& folder) const {
  // Names the pass knows already (listed, found missing, or a folder it made) need no listing.
  return !known_.names_known(folder) && backend_for(at(folder))->features().listing_gives_times;
}

}  // namespace KVO_Core
