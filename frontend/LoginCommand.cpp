// login ACCOUNT [--timeout SECONDS]: the interactive OAuth login of a Google Drive, OneDrive or
// Dropbox account; the refresh token it brings is saved as the account's password, with the
// client it was issued to.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/cloud/CloudStore.h"
#include "core/cloud/oauth/Login.h"
#include "core/config/Config.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Interrupts.h"

extern char** environ;

namespace frontend {

namespace {

using KVO_Core::SshAccount;

constexpr std::chrono::seconds DEFAULT_TIMEOUT{300};

// Opens the address in the desktop's browser where there is a desktop; its failure is no
// failure of the login, since the address is printed anyway. The opener may run the browser
// itself until it is closed: the login never waits for it. The child started; 0 when none.
pid_t open_browser(std::string const& url) {
  char const* display = std::getenv("DISPLAY");
  char const* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!display || !*display) && (!wayland || !*wayland)) return 0;
  char program[] = "xdg-open";
  std::string address = url;
  char* argv[] = {program, address.data(), nullptr};
  pid_t child = 0;
  return ::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) == 0 ? child : 0;
}

// Reaps the opener once it has ended; one still running is left to itself.
void reap(pid_t& child) {
  if (child > 0 && ::waitpid(child, nullptr, WNOHANG) != 0) child = 0;
}

int login_command(Arguments& args) {
  std::chrono::seconds const timeout = args.seconds("timeout").value_or(DEFAULT_TIMEOUT);
  args.finish(1, 1);
  load_config();
  std::string const name = args.positionals()[0];
  SshAccount const account = account_named(name);
  KVO_Core::oauth::Provider const* const provider = KVO_Core::cloud_store::oauth_provider(account);
  if (!provider) fail("fe_login_not_cloud", {name});
  if (!KVO_Core::oauth::configured(*provider))
    fail("fe_login_no_client", {provider->client_variable});

  std::string token;
  // Ctrl-C while the browser is open ends the wait with a word, the listener closed behind it.
  InterruptScope const interrupts;
  try {
    KVO_Core::oauth::Login login(*provider);
    say("fe_login_open", {login.browser_url()});
    std::fflush(stdout);
    pid_t opener = open_browser(login.browser_url());
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (interrupts.interrupted()) fail("fe_login_interrupted");
      auto const left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) fail("fe_login_timeout", {std::to_string(timeout.count())});
      if (login.finished(std::min(left, std::chrono::milliseconds(500)))) break;
      reap(opener);
    }
    reap(opener);
    if (!login.error().empty()) fail("fe_login_refused", {login.error()});
    token = login.refresh_token();
  } catch (Failure const&) {
    throw;
  } catch (std::exception const& e) {
    fail("fe_login_failed", {e.what()});
  }
  // The service may have written the file while the browser was open.
  ConfigEdit edit;
  bool const saved =
      KVO_Core::Config::instance()->update_ssh_account_by_name(name, [&](SshAccount& stored) {
        stored.set_password(token);
        // The service refreshes the token with this client, not the one of its own start.
        stored.clientId = provider->settings().client_id;
        stored.clientSecret = provider->settings().client_secret;
        stored.stored_client_secret.clear();
        return true;
      });
  if (!saved) fail("fe_unknown_account", {name});
  edit.save();
  record("fe_login_done", {name});
  return 0;
}

}  // namespace

Command const login_row{"login", "fe_login_summary", "fe_login_usage", login_command, {"timeout"}};

}  // namespace frontend
