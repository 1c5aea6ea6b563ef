// One web store: the seven operations that every store offers with the same meaning, and what
// sets the stores apart where the remote dispatch, the token requests or the front end have to
// know it. A store keeps nothing per account beyond its caches, so one object serves every
// account of its kind (cloud_store::store_for).
//
// No operation reports a failure through its result: failures are thrown as RemoteFailure
// (SshUnreachable for a server out of reach, http::Error with its reason otherwise). A stop
// request ends a transfer with CopyResult::Cancelled; transfers never return Failed. A base
// address that webdav::address_allowed refuses fails before any request is sent. Paths are UTF-8
// paths on the account (the part after the account name and its colon).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/Entry.h"
#include "core/config/Accounts.h"
#include "core/run/CopyResult.h"
#include "core/run/UploadCondition.h"

namespace KVO_Core {

namespace oauth {
struct Provider;
}  // namespace oauth

class WebStore {
 public:
  WebStore() = default;
  WebStore(WebStore const&) = delete;
  WebStore& operator=(WebStore const&) = delete;
  virtual ~WebStore() = default;

  // None when nothing exists at the path.
  virtual std::optional<webdav::Entry> stat(SshAccount const& account,
                                            std::string const& path) const = 0;
  // The file at the path; none when no file is there. A folder at the path may also read as
  // none where telling it apart costs the store more requests. Only for a path whose folder is
  // known to stand: a store may not tell a missing folder above it from a missing file.
  virtual std::optional<webdav::Entry> stat_file(SshAccount const& account,
                                                 std::string const& path) const {
    return stat(account, path);
  }
  // The entries directly inside the folder (not the folder itself), each a plain entry name, and
  // how many entries were left out.
  virtual webdav::Listing list(SshAccount const& account, std::string const& folder) const = 0;
  // A folder already at the path counts as success.
  virtual void make_directory(SshAccount const& account, std::string const& path) const = 0;
  // Removes a file or a folder.
  virtual void remove(SshAccount const& account, std::string const& path) const = 0;
  // Renames or moves within the account; never replaces an existing target.
  virtual void move(SshAccount const& account, std::string const& from,
                    std::string const& to) const = 0;
  virtual CopyResult download(SshAccount const& account, std::string const& remote,
                              std::filesystem::path const& local) const = 0;
  // Takes the name only while what stands there keeps `condition`: a file the pass saw is looked
  // at right before the request that commits the upload, and a name found free is claimed by the
  // store's own "only if new" where it has one (looked at otherwise). Throws RemoteFailure with
  // target_file_changed, nothing replaced, when it no longer holds.
  virtual CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                            std::string const& remote, UploadCondition const& condition) const = 0;
  // The same, replacing whatever stands there.
  CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                    std::string const& remote) const {
    return upload(local, account, remote, {});
  }
  // Throws as upload() does unless what stands at `remote` keeps `condition` (unchecked: keeps).
  void check_unchanged(SshAccount const& account, std::string const& remote,
                       UploadCondition const& condition) const;
  // Whether `there` (what a stat of the name gave) keeps `condition`.
  static bool keeps(UploadCondition const& condition, std::optional<webdav::Entry> const& there);
  // The refusal of an upload whose name no longer holds what the pass saw.
  [[noreturn]] static void refuse_changed(std::string const& remote);

  // Called when a pass starts: what the store remembers of the accounts' folders is looked up
  // again, since another client may have changed them meanwhile.
  virtual void pass_starts() const {}

  // The store's name in log lines ("WebDAV", "S3", ...).
  virtual std::wstring_view kind_name() const = 0;
  // Whether a backslash is an ordinary character of a name; a store that refuses names holding
  // one says otherwise.
  virtual bool backslash_in_names() const { return true; }
  // The provider whose refresh token is the account's login: its requests have sent a new
  // access token once already when the store refuses one, and the account needs an interactive
  // login before its first pass. None for a store whose login is a password.
  virtual oauth::Provider const* oauth_provider() const { return nullptr; }
  // The address a new account of this kind starts with when the user gives none: its OAuth
  // provider's interface host; empty for a store whose address the user gives.
  std::string default_address() const;
  // Whether a listing's entries carry the very size and time that stat gives for them, so that
  // a pass may take a listed file's details from its listing.
  virtual bool lists_file_times() const { return false; }
  // Whether a listing may give files that time all the same: every file where lists_file_times,
  // else those whose time the store remembers (Entry::stat_mtime).
  virtual bool lists_known_times() const { return lists_file_times(); }
  // Whether an upload that succeeded proves that the whole file arrived (the store took a body
  // of the length announced), so that no look after it is needed for its size.
  virtual bool upload_answer_proves_size() const { return false; }
  // The earliest modification time (Unix seconds) that a successful upload of a file leaves as
  // the very one stat gives back, so that no look after it is needed for it; none when no upload
  // keeps the time.
  virtual std::optional<std::int64_t> upload_keeps_times_from() const { return std::nullopt; }
  // Whether uploads to the account are known to leave the store's own time on the file instead of
  // the one sent: an upload of this process found so.
  virtual bool drops_times(SshAccount const&) const { return false; }
  // Whether a few copies to one account may run at once, each on a thread (and so a connection)
  // of its own; a store that limits its writes per user takes one at a time. Copies from any
  // account may run at once.
  virtual bool copies_at_once() const { return false; }
  // Aborts the unfinished upload `upload_id` of `remote`; false for a store that leaves none.
  virtual bool abort_upload(SshAccount const& account, std::string const& remote,
                            std::string const& upload_id) const;
  // Aborts every unfinished upload of `remote`; false for a store that leaves none.
  virtual bool abort_uploads_of(SshAccount const& account, std::string const& remote) const;
};

}  // namespace KVO_Core
