// A request of a store whose account holds an OAuth refresh token, sent with a bearer token. A
// token that the store refuses (401) is dropped from the cache and the request is sent once more
// with a new one: the provider may have revoked it long before its expiry. The second answer
// stands, a second 401 included.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/cloud/http/Request.h"
#include "core/config/Accounts.h"

namespace KVO_Core {

class TokenRequest {
 public:
  // Sets one attempt's request up (headers, body, payload, answer callbacks). It runs again on a
  // new request for the repeat, so it must begin a streamed body or a written file anew.
  using Setup = std::function<void(http::Request&)>;

  TokenRequest(SshAccount const& account, std::string url, char const* method, Setup setup = {});
  TokenRequest(TokenRequest const&) = delete;
  TokenRequest& operator=(TokenRequest const&) = delete;

  // Fetches the token, sets the request up and performs it, and repeats once after a 401; the
  // last attempt's status, as http::Request::perform gives it. Throws what oauth::access_token
  // and http::Request::perform throw.
  std::optional<long> perform();
  // The last attempt's request, for its answer. Only valid after perform.
  http::Request& request() { return *request_; }

 private:
  std::optional<long> attempt(std::string const& token);

  SshAccount account_;
  std::string url_;
  char const* method_;
  Setup setup_;
  std::optional<http::Request> request_;
};

}  // namespace KVO_Core
