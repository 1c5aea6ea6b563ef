#include "core/cloud/oauth/AccessToken.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>
#include <set>

#include "core/cloud/CloudStore.h"
#include "core/cloud/http/Request.h"
#include "core/cloud/oauth/TokenAnswer.h"
#include "core/cloud/oauth/TokenSave.h"
#include "utilities/Codecs.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::oauth {

namespace {

// The provider of the account's store. Tokens are asked for by the stores that have one only.
Provider const& provider_of(SshAccount const& account) {
  Provider const* const provider = cloud_store::oauth_provider(account);
  if (!provider)
    throw http::Error(Utilities::FilesystemUtil::unknown_error,
                      "no OAuth login for account " + account.name());
  return *provider;
}

// Which setting to make, said once per provider and process: without a client id every token
// request is refused, and a bare refusal would not tell the user what is missing.
void say_missing_client(SshAccount const& account, Provider const& provider) {
  static std::mutex mutex;
  static std::set<Provider const*> said;
  {
    std::lock_guard lock(mutex);
    if (!said.insert(&provider).second) return;
  }
  Utilities::log_at(
      Utilities::LogLevel::Warning,
      Utilities::translation::translate(
          "oauth_client_missing", {Utilities::util::string_to_wstring(account.name()),
                                   Utilities::util::string_to_wstring(provider.client_variable)}));
}

// A refresh token serves only the client it was issued to: the one the login kept with the
// account, whatever this process's environment names; the provider's own for older accounts.
Settings client_of(SshAccount const& account, Provider const& provider) {
  Settings settings = provider.settings();
  if (!account.clientId.empty()) {
    settings.client_id = account.clientId;
    settings.client_secret = account.clientSecret;
  }
  return settings;
}

Grant exchange(SshAccount const& account, std::string const& refresh) {
  Provider const& provider = provider_of(account);
  Settings const settings = client_of(account, provider);
  if (settings.client_id.empty()) say_missing_client(account, provider);
  return grant_of(token_answer(
      settings, "grant_type=refresh_token&refresh_token=" + Utilities::percent::encoded(refresh),
      Utilities::FilesystemUtil::access_token_expired));
}

TokenCache& cache() {
  static TokenCache tokens([] { return std::chrono::steady_clock::now(); }, exchange,
                           save_refresh_token);
  return tokens;
}

}  // namespace

Grant grant_of(boost::property_tree::ptree const& answer) {
  Grant grant;
  grant.access_token = answer.get<std::string>("access_token");
  if (auto seconds = answer.get_optional<std::int64_t>("expires_in")) grant.expires_in = *seconds;
  grant.refresh_token = answer.get<std::string>("refresh_token", "");
  return grant;
}

std::string access_token(SshAccount const& account) { return cache().access_token(account); }

void save_deferred_tokens() { cache().save_unsaved(SaveTry::Now); }

std::vector<std::string> save_tokens_before_exit() {
  cache().save_unsaved(SaveTry::BeforeExit);
  return cache().unsaved();
}

bool forget_access_token(SshAccount const& account, std::string const& refused) {
  return cache().forget(account, refused);
}

}  // namespace KVO_Core::oauth
