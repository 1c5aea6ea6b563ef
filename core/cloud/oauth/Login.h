// The interactive login: an authorization code with PKCE (S256), brought back by the browser
// to a listener on 127.0.0.1 and exchanged for a refresh token. Used by one thread; one login
// serves one authorization.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/cloud/oauth/Providers.h"
#include "platform/FileDescriptor.h"

namespace KVO_Core::oauth {

class Login {
 public:
  // Opens the listener on the first of the provider's ports that can be bound (a port the
  // system picks when it names none). Throws http::Error unknown_error: "login_no_local_port"
  // translated, or "no random numbers available".
  explicit Login(Provider const& provider);
  Login(Login const&) = delete;
  Login& operator=(Login const&) = delete;

  int port() const { return port_; }
  // "http://" + the provider's redirect host + ":" + port.
  std::string redirect_uri() const;
  // The authorization address to open in the browser.
  std::string browser_url() const;
  // Waits at most `timeout` for the browser's redirect, serving every connection that comes
  // meanwhile; true once a request with the login's state has brought a code or an error (at
  // once on later calls). A request without the login's state is answered 400 and changes
  // nothing; a connection that sends no complete request is closed after a few seconds, and one
  // still pending when this returns is served on the next call.
  bool finished(std::chrono::milliseconds timeout);
  // The refresh token for the code; throws http::Error (unknown_error without a code or without a
  // refresh token in the answer, else the token endpoint's refusal, 23 by default).
  std::string refresh_token() const;
  // Why the redirect with the login's state brought no code: the provider's "error", or "code"
  // when it carried neither; empty while none arrived.
  std::string const& error() const { return error_; }

 private:
  // An accepted connection whose request line has not come in full yet.
  struct Browser {
    platform::FileDescriptor socket;
    std::string request;
    std::chrono::steady_clock::time_point deadline;
  };

  void accept_browser();
  // Reads what the browser has sent; false once it is answered or gone.
  bool serve(Browser& browser);
  // Records the request's code or error when it carries the login's state and answers it.
  void answer_browser(int client, std::string_view request);

  Provider const& provider_;
  platform::FileDescriptor listener_;
  int port_ = 0;
  std::string verifier_;
  std::string state_;
  std::string code_;
  std::string error_;
  std::vector<Browser> browsers_;
};

}  // namespace KVO_Core::oauth
