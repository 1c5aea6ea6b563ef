#include "core/cloud/TokenRequest.h"

#include <utility>

#include "core/cloud/oauth/AccessToken.h"

namespace KVO_Core {

TokenRequest::TokenRequest(SshAccount const& account, std::string url, char const* method,
                           Setup setup)
    : account_(account), url_(std::move(url)), method_(method), setup_(std::move(setup)) {}

std::optional<long> TokenRequest::perform() {
  std::string const token = oauth::access_token(account_);
  std::optional<long> const status = attempt(token);
  if (status != 401 || !oauth::forget_access_token(account_, token)) return status;
  return attempt(oauth::access_token(account_));
}

std::optional<long> TokenRequest::attempt(std::string const& token) {
  // The token is fetched before: fetching it runs a request of its own on the thread's handle,
  // which every new request resets.
  request_.emplace(url_, method_);
  request_->bearer(token);
  if (setup_) setup_(*request_);
  return request_->perform();
}

}  // namespace KVO_Core
