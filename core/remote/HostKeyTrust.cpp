/*
 * Decides whether SSH servers' host keys are trusted. Keys travel as "type blob" text, which
 * `type_and_blob` splits. `server_key` reads a session's key into that form;
 * `verify_pinned_host_key` compares it with a pinned text, and `fetch_ssh_host_key` obtains it
 * over a fresh connection. `verify_ssh_host_key` relies on libssh's known_hosts state instead and
 * stores unknown hosts. A refused changed key logs an Error, then `offered_key` logs a translated
 * line with the offered fingerprint, which is also handed back through `way_out` when a pointer is
 * given.
 */
#include "core/remote/HostKeyTrust.h"

#include <openssl/evp.h>

#include <mutex>
#include <utility>

#include "core/remote/PhoneHostKey.h"
#include "core/remote/SshHandles.h"
#include "core/remote/SshSession.h"
#include "utilities/Codecs.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;

namespace {

// Set only through on_unknown_host_key, under decision_mutex.
std::function<bool(std::string const&, std::string const&)> unknown_key_decision;
std::mutex decision_mutex;

// Splits at the first blank, and the blob ends at the second blank, so a trailing comment is
// dropped. For example, "ssh-ed25519 BLOB note" gives {"ssh-ed25519","BLOB"}, and text with no
// blank gives two empty strings.
std::pair<std::string, std::string> type_and_blob(std::string const& text) {
  std::size_t const blank = text.find(' ');
  if (blank == std::string::npos) return {};
  std::size_t const end = text.find(' ', blank + 1);
  return {text.substr(0, blank),
          text.substr(blank + 1, end == std::string::npos ? std::string::npos : end - blank - 1)};
}

// The translated text for `id`, directly followed by the widened host.
void log_host(LogLevel level, char const* id, std::string const& host) {
  Utilities::log_at(
      level, Utilities::translation::translate(id) + Utilities::util::string_to_wstring(host));
}

// "type blob" of the server's key; empty when it cannot be read.
std::string server_key(ssh_session session, bool& readable) {
  // The handle owns the key from here on, so every return path frees it. `readable` can be true
  // while the export below still fails, which yields an empty key.
  ssh_key raw = nullptr;
  readable = ssh_get_server_publickey(session, &raw) == SSH_OK && raw;
  SshKeyHandle const key(raw);
  if (!readable) return {};
  char* exported = nullptr;
  int const rc = ssh_pki_export_pubkey_base64(key.get(), &exported);
  SshTextHandle const text(exported);
  if (rc != SSH_OK || !text) return {};
  return std::string(ssh_key_type_to_char(ssh_key_type(key.get()))) + " " + text.get();
}

// The way out of a refused key: what the server offers now and how the user accepts it, once
// they know the change is theirs. A pinned account reads no known_hosts, so none is named; a
// phone's key is renewed through its device.
std::wstring offered_key(ssh_session session, std::string const& host, std::string const& account,
                         bool pinned) {
  // An empty key yields no second log line and an empty way out.
  bool readable = false;
  std::string const key = server_key(session, readable);
  if (key.empty()) return {};
  // The message names known_hosts for unpinned accounts, the device for paired phones, and the pin
  // otherwise.
  char const* const id = !pinned                    ? "host_key_offered"
                         : is_paired_phone(account) ? "host_key_offered_phone"
                                                    : "host_key_offered_pinned";
  std::wstring const text = Utilities::translation::translate(
      id, {Utilities::util::string_to_wstring(host),
           Utilities::util::string_to_wstring(host_key_fingerprint(key)),
           Utilities::util::string_to_wstring(account)});
  Utilities::log_at(LogLevel::Error, text);
  return text;
}

}  // namespace

bool verify_ssh_host_key(ssh_session session, std::string const& host, std::string const& account,
                         std::wstring* way_out) {
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      // No known_hosts file and an unknown host are both trusted on first use, but only if the
      // entry can be stored.
      if (ssh_session_update_known_hosts(session) == SSH_OK) {
        log_host(LogLevel::Info, "host_key_stored", host);
        return true;
      }
      log_host(LogLevel::Error, "host_key_not_storable", host);
      return false;
    case SSH_KNOWN_HOSTS_OK:
      return true;
    // offered_key runs and logs even when `way_out` is null; the text is assigned only when a
    // pointer is given.
    case SSH_KNOWN_HOSTS_CHANGED:
      log_host(LogLevel::Error, "host_key_changed", host);
      if (std::wstring const text = offered_key(session, host, account, false); way_out)
        *way_out = text;
      return false;
    // Every other state is refused, including libssh's error state and a host known with a
    // different key type.
    default:
      log_host(LogLevel::Error, "host_key_verification_failed_for", host);
      return false;
  }
}

bool verify_pinned_host_key(ssh_session session, std::string const& pinned, std::string const& host,
                            std::string const& account, std::wstring* way_out) {
  bool readable = false;
  std::string const key = server_key(session, readable);
  // An unreadable key gets no offered-key line, since there is nothing to offer.
  if (!readable) {
    log_host(LogLevel::Error, "host_key_not_readable", host);
    return false;
  }
  auto const [pin_type, pin_blob] = type_and_blob(pinned);
  auto const [type, blob] = type_and_blob(key);
  // A non-empty blob is required; otherwise a pin with no blank and an unexportable key would both
  // split to empty pairs and match.
  if (!blob.empty() && type == pin_type && blob == pin_blob) return true;
  log_host(LogLevel::Error, "host_key_changed", host);
  if (std::wstring const text = offered_key(session, host, account, true); way_out) *way_out = text;
  return false;
}

std::optional<std::string> server_host_key(ssh_session session) {
  bool readable = false;
  std::string key = server_key(session, readable);
  // Covers both an unreadable key and one that cannot be exported.
  if (key.empty()) return std::nullopt;
  return key;
}

std::string pinned_key_type(std::string const& pinned) { return type_and_blob(pinned).first; }

bool same_host_key(std::string const& one, std::string const& other) {
  auto const key = type_and_blob(one);
  // Two texts without a blank split to equal empty pairs, so an empty type counts as no key.
  return !key.first.empty() && key == type_and_blob(other);
}

std::string host_key_fingerprint(std::string const& pinned) {
  // Hashes the decoded blob bytes with SHA-256; "SHA256:" plus unpadded Base64 is OpenSSH's
  // fingerprint form.
  std::vector<std::uint8_t> const bytes = Utilities::base64::decoded(type_and_blob(pinned).second);
  if (bytes.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  return "SHA256:" +
         Utilities::base64::encoded_unpadded(std::span<std::uint8_t const>(digest, size));
}

std::optional<std::string> fetch_ssh_host_key(SshAccount const& account, std::string& error) {
  // The session only connects and reads the key: there is no authentication and no known_hosts
  // check.
  SshSessionHandle const session(ssh_new());
  if (!session) {
    error = Utilities::translation::translate_utf8("ssh_session_create_error");
    return std::nullopt;
  }
  apply_ssh_dir(session.get());
  ssh_options_set(session.get(), SSH_OPTIONS_HOST, account.host().c_str());
  unsigned int const port = account.port;
  // SSH_OPTIONS_PORT takes a pointer to an unsigned int, hence the local copy.
  ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port);
  apply_ssh_connect_timeout(session.get());
  bool const connected = ssh_connect(session.get()) == SSH_OK;
  bool readable = false;
  std::string const key = connected ? server_key(session.get(), readable) : std::string();
  // libssh's error text covers both a failed connect and an unreadable key; only a connected
  // session is disconnected.
  if (key.empty()) error = ssh_get_error(session.get());
  if (connected) ssh_disconnect(session.get());
  if (key.empty()) return std::nullopt;
  return key;
}

void on_unknown_host_key(std::function<bool(std::string const&, std::string const&)> decision) {
  std::lock_guard<std::mutex> lock(decision_mutex);
  unknown_key_decision = std::move(decision);
}

}  // namespace KVO_Core
