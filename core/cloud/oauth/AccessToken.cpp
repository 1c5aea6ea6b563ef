#include "core/cloud/oauth/AccessToken.h"

#include <boost/property_tree/ptree.hpp>

#include <mutex>

#include "core/cloud/oauth/TokenAnswer.h"
#include "core/cloud/oauth/TokenSave.h"
#include "utilities/Codecs.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::oauth {

namespace {

// Which setting to make, said once per provider and process: without a client id every token
// request is refused, and a bare refusal would not tell the user what is missing.
void say_missing_client(SshAccount const& account) {
  static std::once_flag said[3];
  int const which = account.kind == SshAccount::OneDrive  ? 1
                    : account.kind == SshAccount::Dropbox ? 2
                                                          : 0;
  std::call_once(said[which], [&] {
    Utilities::log_at(Utilities::LogLevel::Warning,
                      Utilities::translation::translate(
                          "oauth_client_missing",
                          {Utilities::util::string_to_wstring(account.name()),
                           Utilities::util::string_to_wstring(client_variable(account))}));
  });
}

Grant exchange(SshAccount const& account, std::string const& refresh) {
  if (!configured(provider_of(account))) say_missing_client(account);
  return grant_of(
      token_answer(provider_of(account).settings(),
                   "grant_type=refresh_token&refresh_token=" + Utilities::percent::encoded(refresh),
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

bool forget_access_token(SshAccount const& account, std::string const& refused) {
  return cache().forget(account, refused);
}

}  // namespace KVO_Core::oauth
