/*
 * Runs the browser side of an OAuth authorization-code login with PKCE. The constructor makes a
 * random verifier and state and listens on a loopback port, trying the provider's ports in order
 * or any free one. browser_url builds the authorize address with the verifier's SHA-256 challenge
 * and a redirect back to that port. finished then polls the listener and the accepted connections,
 * reading each request line without blocking, until a redirect with the matching state brings a
 * code or an error, or the timeout passes. refresh_token comes last: it throws while no code has
 * arrived, and otherwise trades the code and verifier at the token endpoint.
 */
#include "core/cloud/oauth/Login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/cloud/http/Request.h"
#include "core/cloud/oauth/TokenAnswer.h"
#include "utilities/Codecs.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::oauth {

namespace {

using Utilities::FilesystemUtil::unknown_error;

// A connection that never completes its request line is closed after this; it holds nothing
// up meanwhile, since every connection is served side by side.
constexpr std::chrono::seconds RECEIVE_LIMIT{5};
// The bytes of a request kept per connection; longer text is cut off and answered as it stands.
constexpr std::size_t REQUEST_LIMIT = 4095;
// Connections waiting for their request line at once; a new one beyond this drops the oldest.
constexpr std::size_t BROWSER_LIMIT = 16;

// page_of fills the two %s in order: first the rest of the status line, then the page's message.
constexpr char const* BROWSER_PAGE =
    "HTTP/1.1 %s\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<html><body style=\"font-family:sans-serif;margin:3em\"><h2>Pellimoravin</h2><p>%s</p>"
    "</body></html>";

std::string random_text() {
  std::array<std::uint8_t, 32> bytes{};
  // 32 random bytes from OpenSSL; if none can be had, the login throws instead of going on without
  // them.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw http::Error(unknown_error, "no random numbers available");
  }
  return Utilities::base64::url_encoded(bytes);
}

std::string code_challenge(std::string const& verifier) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // The S256 challenge: base64url of the SHA-256 digest of the verifier's text.
  if (EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
      1) {
    throw http::Error(unknown_error, "SHA-256 is not available");
  }
  return Utilities::base64::url_encoded(digest);
}

// The percent-decoded value of the first pair named `key`; empty when there is none.
std::string parameter(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto piece = query.substr(0, end);
    // The key must be followed directly by '=': "state=s" matches key "state", while "states=1"
    // and a bare "state" do not. "state=" matches with an empty value.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=') {
      return Utilities::percent::decoded(piece.substr(key.size() + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return {};
}

platform::FileDescriptor listen_on(int port, int& bound) {
  // Non-blocking: a connection reset between the wait and the accept must not block the login.
  platform::FileDescriptor socket_fd(
      ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Every failure returns an empty descriptor, which the constructor takes as a reason to try the
  // next port.
  if (!socket_fd) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Only loopback is bound, so only programs on this machine can connect.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The previous login's connections linger in TIME_WAIT for a minute; a login soon after must
  // still get the provider's fixed port.
  int const reuse = 1;
  ::setsockopt(socket_fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_fd.get(), 1) != 0) {
    return {};
  }
  socklen_t length = sizeof address;
  if (::getsockname(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return {};
  }
  // With port 0 the system picks one, and getsockname reads back the port that was actually bound.
  bound = ntohs(address.sin_port);
  return socket_fd;
}

// The page for the browser with the status line's rest and the page's message id.
std::string page_of(char const* status, char const* message) {
  std::string page(BROWSER_PAGE);
  // The status is filled in first, so the next %s found is the message's slot.
  page.replace(page.find("%s"), 2, status);
  page.replace(page.find("%s"), 2, Utilities::translation::translate_utf8(message));
  return page;
}

}  // namespace

Login::Login(Provider const& provider) : provider_(provider) {
  // The verifier is two random texts joined; the state is a third, compared on each redirect.
  verifier_ = random_text() + random_text();
  state_ = random_text();
  // An empty port list means port 0, that is, any free port. The first port that binds wins, and
  // the throw comes only after all of them fail.
  std::vector<int> ports = provider.ports.empty() ? std::vector<int>{0} : provider.ports;
  for (int port : ports) {
    listener_ = listen_on(port, port_);
    if (listener_) return;
  }
  throw http::Error(unknown_error, Utilities::translation::translate_utf8("login_no_local_port"));
}

std::string Login::redirect_uri() const {
  // The redirect names the bound port, and refresh_token must send the same address again.
  return std::string("http://") + provider_.redirect_host + ":" + std::to_string(port_);
}

std::string Login::browser_url() const {
  auto const& settings = provider_.settings();
  std::string url = settings.authorize_url + "?response_type=code&code_challenge_method=S256" +
                    provider_.authorize_extra +
                    "&client_id=" + Utilities::percent::encoded(settings.client_id) +
                    "&redirect_uri=" + Utilities::percent::encoded(redirect_uri());
  // The scope is C text; an empty one leaves the scope parameter out.
  if (*provider_.scope)
    url += std::string("&scope=") + Utilities::percent::encoded(provider_.scope);
  return url + "&state=" + state_ + "&code_challenge=" + code_challenge(verifier_);
}

bool Login::finished(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The timeout is clamped to 0..INT32_MAX ms, so a negative one waits not at all.
  auto const until =
      Clock::now() +
      std::clamp(timeout, std::chrono::milliseconds(0),
                 std::chrono::milliseconds(std::numeric_limits<std::int32_t>::max()));
  // The first pass always polls, so even a zero timeout serves whatever is ready.
  for (bool first = true; code_.empty() && error_.empty(); first = false) {
    auto const now = Clock::now();
    if (!first && now >= until) return false;
    // Connections past their deadline are closed here when they are dropped.
    std::erase_if(browsers_, [&](Browser const& browser) { return browser.deadline <= now; });
    std::vector<pollfd> waiting{{listener_.get(), POLLIN, 0}};
    // Waking at the earliest deadline drops a silent connection on time, not only when the whole
    // timeout ends.
    auto wake = until;
    for (Browser const& browser : browsers_) {
      waiting.push_back({browser.socket.get(), POLLIN, 0});
      wake = std::min(wake, browser.deadline);
    }
    auto const wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
    auto const wait_ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, INT32_MAX));
    int const ready = ::poll(waiting.data(), waiting.size(), wait_ms);
    // A poll failure other than an interrupted wait ends the login as not finished.
    if (ready < 0 && errno != EINTR) return false;
    // A time-out or an interrupted wait goes round again, where the deadline is checked.
    if (ready <= 0) continue;
    std::vector<Browser> pending;
    // waiting[i + 1] belongs to browsers_[i], because the listener sits at 0 and connections were
    // added in order; the listener is accepted only after this loop so the two stay aligned.
    for (std::size_t i = 0; i < browsers_.size(); ++i) {
      bool const answered = !code_.empty() || !error_.empty();
      // A connection is kept when an answer has already come, when it has nothing to read, or when
      // serve wants more; the others are closed.
      if (answered || waiting[i + 1].revents == 0 || serve(browsers_[i]))
        pending.push_back(std::move(browsers_[i]));
    }
    browsers_ = std::move(pending);
    if (code_.empty() && error_.empty() && (waiting[0].revents & POLLIN)) accept_browser();
  }
  // Once a code or error has come, the remaining connections are closed unanswered.
  browsers_.clear();
  return true;
}

void Login::accept_browser() {
  platform::FileDescriptor client(
      ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  // A failed accept, such as a connection reset before it, is ignored.
  if (!client) return;
  // The oldest connection is dropped to keep at most BROWSER_LIMIT waiting.
  if (browsers_.size() >= BROWSER_LIMIT) browsers_.erase(browsers_.begin());
  browsers_.push_back({std::move(client), {}, std::chrono::steady_clock::now() + RECEIVE_LIMIT});
}

bool Login::serve(Browser& browser) {
  std::array<char, REQUEST_LIMIT> buffer{};
  for (;;) {
    // Each read asks only for the room left, so a request never grows past REQUEST_LIMIT.
    auto const got = ::recv(browser.socket.get(), buffer.data(),
                            REQUEST_LIMIT - browser.request.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    // No more data for now: true keeps the connection waiting for the rest of its request line.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A browser that stops sending is answered for what it sent; one that sent nothing is gone.
    if (got <= 0) break;
    browser.request.append(buffer.data(), static_cast<std::size_t>(got));
    // The query lies in the request line.
    if (browser.request.size() >= REQUEST_LIMIT || browser.request.find('\n') != std::string::npos)
      break;
  }
  // false tells finished to drop the connection, answered or not.
  if (!browser.request.empty()) answer_browser(browser.socket.get(), browser.request);
  return false;
}

void Login::answer_browser(int client, std::string_view request) {
  std::string_view query;
  // The query runs from '?' to the next blank: "GET /?state=s&code=c HTTP/1.1" gives
  // "state=s&code=c".
  if (auto mark = request.find('?'); mark != std::string_view::npos) {
    if (auto blank = request.find(' ', mark); blank != std::string_view::npos) {
      query = request.substr(mark + 1, blank - mark - 1);
    }
  }
  std::string page;
  // Any program of the machine can reach the port: only the redirect that carries this login's
  // state may end it.
  if (parameter(query, "state") != state_) {
    page = page_of("400 Bad Request", "login_page_unexpected");
  } else {
    // A redirect with the right state ends the login either way: with a code, or with the error
    // parameter.
    code_ = parameter(query, "code");
    if (code_.empty()) {
      error_ = parameter(query, "error");
      // When neither a code nor an error is given, the text "code" is used as the error.
      if (error_.empty()) error_ = "code";
    }
    page = page_of("200 OK", code_.empty() ? "google_login_page_failed" : "google_login_page_done");
  }
  std::string_view rest = page;
  while (!rest.empty()) {
    // The page is sent without blocking: partial sends continue, while a full buffer or a failure
    // stops. MSG_NOSIGNAL keeps a closed browser from raising SIGPIPE.
    auto sent = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string Login::refresh_token() const {
  using Utilities::translation::translate_utf8;
  // Called without a code, this throws with the provider's error text appended.
  if (code_.empty())
    throw http::Error(unknown_error, translate_utf8("google_login_refused") + error_);
  std::string const form =
      "grant_type=authorization_code&code=" + Utilities::percent::encoded(code_) +
      "&code_verifier=" + verifier_ +
      "&redirect_uri=" + Utilities::percent::encoded(redirect_uri());
  // A refused code maps to authentication_failed here, not to the expired-token reason that
  // refreshes use.
  auto answer =
      token_answer(provider_.settings(), form, Utilities::FilesystemUtil::authentication_failed);
  // A successful answer without a refresh token cannot serve later logins, so it is refused as
  // well.
  auto token = answer.get<std::string>("refresh_token", "");
  if (token.empty()) {
    throw http::Error(unknown_error, translate_utf8("google_login_refused") + "refresh_token");
  }
  return token;
}

}  // namespace KVO_Core::oauth
