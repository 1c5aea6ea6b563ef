#include "core/cloud/WebStore.h"

#include "core/cloud/oauth/Providers.h"

namespace KVO_Core {

std::string WebStore::default_address() const {
  oauth::Provider const* const provider = oauth_provider();
  return provider ? provider->settings().api_url : std::string();
}

bool WebStore::abort_upload(SshAccount const&, std::string const&, std::string const&) const {
  return false;
}

bool WebStore::abort_uploads_of(SshAccount const&, std::string const&) const { return false; }

}  // namespace KVO_Core
