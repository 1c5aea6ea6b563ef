#include "core/cloud/WebStore.h"

#include "core/cloud/oauth/Providers.h"
#include "core/run/RemoteFailure.h"

namespace KVO_Core {

std::string WebStore::default_address() const {
  oauth::Provider const* const provider = oauth_provider();
  return provider ? provider->settings().api_url : std::string();
}

bool WebStore::abort_upload(SshAccount const&, std::string const&, std::string const&) const {
  return false;
}

bool WebStore::abort_uploads_of(SshAccount const&, std::string const&) const { return false; }

void WebStore::check_unchanged(SshAccount const& account, std::string const& remote,
                               UploadCondition const& condition) const {
  if (condition.standing == UploadCondition::Standing::Unchecked) return;
  std::optional<webdav::Entry> const there = stat_file(account, remote);
  bool const holds = there ? !there->is_dir && condition.holds(true, there->size, there->mtime)
                           : condition.holds(false, 0, 0);
  if (!holds)
    throw RemoteFailure(Utilities::FilesystemUtil::FileInfoResult::target_file_changed,
                        "another client wrote the file meanwhile: " + remote);
}

}  // namespace KVO_Core
