/*
 * Sends each account to one web store and forwards the stat, list, folder, remove, move and
 * transfer operations to it. store_of holds the only switch on account kind; handles, store_for
 * and oauth_provider all go through it, so a new kind needs only a new case there. store_for falls
 * back to the WebDAV store when store_of finds none, so a forward on an SFTP account reaches
 * WebDAV rather than failing here.
 */
#include "core/cloud/CloudStore.h"

#include "core/cloud/dropbox/Dropbox.h"
#include "core/cloud/gdrive/GoogleDrive.h"
#include "core/cloud/onedrive/OneDrive.h"
#include "core/cloud/s3/S3Store.h"
#include "core/cloud/webdav/WebdavStore.h"

namespace KVO_Core::cloud_store {

namespace {

// The one choice of a store by kind; none for an SFTP account (kind Ssh without a url) and for a
// kind that no store knows.
WebStore const* store_of(SshAccount const& account) {
  switch (account.kind) {
    case SshAccount::Ssh:
      // Kind Ssh means WebDAV only when a url is set; with an empty url it is an SFTP account, for
      // which there is no store.
      return account.url.empty() ? nullptr : &webdav::store();
    case SshAccount::GoogleDrive:
      return &google_drive::store();
    case SshAccount::OneDrive:
      return &one_drive::store();
    case SshAccount::Dropbox:
      return &dropbox::store();
    case SshAccount::S3:
      return &s3::store();
    default:
      return nullptr;
  }
}

}  // namespace

bool handles(SshAccount const& account) { return store_of(account) != nullptr; }

// Nothing is checked or caught by the forwards below: every exception of a store reaches the
// caller unchanged.
WebStore const& store_for(SshAccount const& account) {
  WebStore const* const store = store_of(account);
  // For example, an Ssh account with an empty url gets nullptr from store_of and so the WebDAV
  // store here, which is why callers check handles() first.
  return store ? *store : webdav::store();
}

oauth::Provider const* oauth_provider(SshAccount const& account) {
  WebStore const* const store = store_of(account);
  // Two cases give nullptr: no store at all, and a store whose own oauth_provider returns none.
  return store ? store->oauth_provider() : nullptr;
}

void pass_starts() {
  // Only these five stores hear of a pass start, so a store added to store_of must be added to
  // this list too.
  WebStore const* const stores[] = {&webdav::store(), &s3::store(), &google_drive::store(),
                                    &one_drive::store(), &dropbox::store()};
  for (WebStore const* store : stores) store->pass_starts();
}

std::optional<webdav::Entry> stat(SshAccount const& account, std::string const& path) {
  return store_for(account).stat(account, path);
}

std::optional<webdav::Entry> stat_file(SshAccount const& account, std::string const& path) {
  return store_for(account).stat_file(account, path);
}

webdav::Listing list(SshAccount const& account, std::string const& folder) {
  return store_for(account).list(account, folder);
}

void make_directory(SshAccount const& account, std::string const& path) {
  store_for(account).make_directory(account, path);
}

void remove(SshAccount const& account, std::string const& path) {
  store_for(account).remove(account, path);
}

void move(SshAccount const& account, std::string const& from, std::string const& to) {
  store_for(account).move(account, from, to);
}

CopyResult download(SshAccount const& account, std::string const& remote,
                    std::filesystem::path const& local) {
  return store_for(account).download(account, remote, local);
}

CopyResult upload(std::filesystem::path const& local, SshAccount const& account,
                  std::string const& remote, UploadCondition const& condition) {
  return store_for(account).upload(local, account, remote, condition);
}

}  // namespace KVO_Core::cloud_store
