/*
 * The store-independent parts of WebStore: the default address taken from the OAuth provider, the
 * abort answers for stores that leave no unfinished uploads, and the check that what stands at a
 * name still keeps an upload condition, throwing target_file_changed when it does not.
 */
#include "core/cloud/WebStore.h"

#include "core/cloud/oauth/Providers.h"
#include "core/run/RemoteFailure.h"

namespace KVO_Core {

std::string WebStore::default_address() const {
  oauth::Provider const* const provider = oauth_provider();
  // A store whose login is a password has no provider, so its new accounts start with an empty
  // address.
  return provider ? provider->settings().api_url : std::string();
}

bool WebStore::abort_upload(SshAccount const&, std::string const&, std::string const&) const {
  // False tells the caller that nothing was aborted.
  return false;
}

bool WebStore::abort_uploads_of(SshAccount const&, std::string const&) const { return false; }

void WebStore::check_unchanged(SshAccount const& account, std::string const& remote,
                               UploadCondition const& condition) const {
  // An unchecked condition accepts whatever stands there, so no stat request is sent.
  if (condition.standing == UploadCondition::Standing::Unchecked) return;
  if (!keeps(condition, stat_file(account, remote))) refuse_changed(remote);
}

bool WebStore::keeps(UploadCondition const& condition, std::optional<webdav::Entry> const& there) {
  // A folder at the name never keeps a condition; a missing name is tested as absent, with size
  // and time zero.
  return there ? !there->is_dir && condition.holds(true, there->size, there->mtime)
               : condition.holds(false, 0, 0);
}

void WebStore::refuse_changed(std::string const& remote) {
  throw RemoteFailure(Utilities::FilesystemUtil::FileInfoResult::target_file_changed,
                      "another client wrote the file meanwhile: " + remote);
}

}  // namespace KVO_Core
