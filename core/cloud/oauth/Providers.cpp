// The providers' endpoints and login parameters.
#include "core/cloud/oauth/Providers.h"

#include <cctype>
#include <cstdlib>
#include <string_view>

#include "core/config/Config.h"

#ifndef PELLI_GOOGLE_CLIENT_ID
// These defaults apply when the build defines no client values; client_value tries them only after
// the environment and the settings.
#define PELLI_GOOGLE_CLIENT_ID ""
#endif
#ifndef PELLI_GOOGLE_CLIENT_SECRET
#define PELLI_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef PELLI_MICROSOFT_CLIENT_ID
#define PELLI_MICROSOFT_CLIENT_ID ""
#endif
#ifndef PELLI_DROPBOX_APP_KEY
#define PELLI_DROPBOX_APP_KEY ""
#endif

namespace KVO_Core {

namespace {

constexpr char const* CLIENT_ID = PELLI_GOOGLE_CLIENT_ID;
constexpr char const* CLIENT_SECRET = PELLI_GOOGLE_CLIENT_SECRET;
constexpr char const* MICROSOFT_CLIENT_ID = PELLI_MICROSOFT_CLIENT_ID;
constexpr char const* DROPBOX_APP_KEY = PELLI_DROPBOX_APP_KEY;

// These names are read from the environment by client_value and are also stored as each Provider's
// client_variable, so a message can name the variable to set.
constexpr char const* GOOGLE_CLIENT_VARIABLE = "PELLI_GOOGLE_CLIENT_ID";
constexpr char const* MICROSOFT_CLIENT_VARIABLE = "PELLI_MICROSOFT_CLIENT_ID";
constexpr char const* DROPBOX_CLIENT_VARIABLE = "PELLI_DROPBOX_APP_KEY";

constexpr char const* GOOGLE_SCOPE = "https://www.googleapis.com/auth/drive.file";
constexpr char const* MICROSOFT_SCOPE = "Files.ReadWrite offline_access";

// Holds one Settings per provider; endpoints() fills all three at once.
struct Endpoints {
  oauth::Settings google;
  oauth::Settings microsoft;
  oauth::Settings dropbox;
};

#ifdef PELLI_TEST_ENDPOINTS
bool loopback_base(std::string_view base) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    if (!base.starts_with(prefix)) continue;
    auto port = base.substr(prefix.size());
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  }
  return false;
}

void rebase(std::string& url, std::string const& base) {
  if (url.empty()) return;
  auto host = url.find("://");
  auto path = url.find('/', host + 3);
  url = base + (path == std::string::npos ? std::string() : url.substr(path));
}

// Covers every address field of all three providers; the client id and secret are left as they
// are.
void rebase(Endpoints& all, std::string const& base) {
  for (auto* settings : {&all.google, &all.microsoft, &all.dropbox}) {
    for (auto* url : {&settings->authorize_url, &settings->token_url, &settings->api_url,
                      &settings->content_url}) {
      rebase(*url, base);
    }
  }
}
#endif

// A user cannot rebuild the program to bring an OAuth client of their own: the environment or
// the settings name it at run time. The environment wins over the settings, the settings over
// the build.
std::string client_value(char const* variable, std::string const& configured, char const* built) {
  // An environment variable that is set but empty counts as unset.
  char const* value = std::getenv(variable);
  if (value && *value) return value;
  return configured.empty() ? built : configured;
}

// The function-local static is built once, at the first call, so the settings and environment are
// read only then. Later changes to the settings are not seen by this process.
Endpoints& endpoints() {
  static Endpoints all = [] {
    KVO_Core::Settings const set = Config::instance()->settings.get();
    // The fields are in Settings order: id, secret, authorize, token, api, content. Only Google is
    // given a secret; the other two are public clients.
    Endpoints made{
        {client_value(GOOGLE_CLIENT_VARIABLE, set.GoogleClientId, CLIENT_ID),
         client_value("PELLI_GOOGLE_CLIENT_SECRET", set.GoogleClientSecret, CLIENT_SECRET),
         "https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
         "https://www.googleapis.com", ""},
        {client_value(MICROSOFT_CLIENT_VARIABLE, set.MicrosoftClientId, MICROSOFT_CLIENT_ID), "",
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
         "https://login.microsoftonline.com/common/oauth2/v2.0/token",
         "https://graph.microsoft.com/v1.0", ""},
        {client_value(DROPBOX_CLIENT_VARIABLE, set.DropboxAppKey, DROPBOX_APP_KEY), "",
         "https://www.dropbox.com/oauth2/authorize", "https://api.dropboxapi.com/oauth2/token",
         "https://api.dropboxapi.com/2", "https://content.dropboxapi.com/2"}};
#ifdef PELLI_TEST_ENDPOINTS
    // A base that is not a loopback address leaves every endpoint pointing at the real provider.
    char const* base = std::getenv("PELLI_TEST_OAUTH_BASE");
    if (base && loopback_base(base)) rebase(made, base);
#endif
    return made;
  }();
  return all;
}

}  // namespace

namespace google_auth {
// Any of these accessors runs endpoints(), so the first one called fixes the settings of all three
// providers.
oauth::Settings const& settings() { return endpoints().google; }
bool configured() { return !settings().client_id.empty(); }
}  // namespace google_auth

namespace microsoft_auth {
oauth::Settings const& settings() { return endpoints().microsoft; }
}  // namespace microsoft_auth

namespace dropbox_auth {
oauth::Settings const& settings() { return endpoints().dropbox; }
}  // namespace dropbox_auth

namespace oauth {

Provider const& google() {
  // `settings` is a function pointer rather than a copy, so a login reads the endpoints when it
  // uses them, including any rebase made after this provider was built.
  static Provider const provider{
      .settings = google_auth::settings,
      .scope = GOOGLE_SCOPE,
      .authorize_extra = "&access_type=offline&prompt=consent",
      .redirect_host = "127.0.0.1",
      .ports = {},
      .client_variable = GOOGLE_CLIENT_VARIABLE,
  };
  return provider;
}

Provider const& microsoft() {
  static Provider const provider{
      .settings = microsoft_auth::settings,
      .scope = MICROSOFT_SCOPE,
      .authorize_extra = "",
      .redirect_host = "localhost",
      .ports = {},
      .client_variable = MICROSOFT_CLIENT_VARIABLE,
  };
  return provider;
}

Provider const& dropbox() {
  // Only Dropbox names fixed redirect ports, tried in order. The others get a port the system
  // picks.
  static Provider const provider{
      .settings = dropbox_auth::settings,
      .scope = "",
      .authorize_extra = "&token_access_type=offline",
      .redirect_host = "localhost",
      .ports = {53682, 53683, 53684},
      .client_variable = DROPBOX_CLIENT_VARIABLE,
  };
  return provider;
}

bool configured(Provider const& provider) { return !provider.settings().client_id.empty(); }

#ifdef PELLI_TEST_ENDPOINTS
bool point_endpoints_at(std::string const& base) {
  // A refused base returns before endpoints() is touched, so nothing moves.
  if (!loopback_base(base)) return false;
  // Only the paths are kept, so a second call moves the endpoints again.
  auto& all = endpoints();
  rebase(all, base);
  return true;
}
#endif

}  // namespace oauth

}  // namespace KVO_Core
