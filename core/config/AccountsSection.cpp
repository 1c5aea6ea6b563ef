#include "core/config/AccountsSection.h"

#include <array>
#include <stdexcept>

#include "core/config/Config.h"
#include "core/config/KnownKeys.h"
#include "core/config/PasswordCrypto.h"
#include "core/config/SectionValues.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

namespace values = section_values;
using Tree = boost::property_tree::wptree;
using Utilities::LogLevel;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

struct KindKey {
  int kind;
  wchar_t const* key;
};
constexpr std::array<KindKey, 4> KIND_KEYS{{
    {SshAccount::GoogleDrive, L"googleDrive"},
    {SshAccount::OneDrive, L"oneDrive"},
    {SshAccount::Dropbox, L"dropbox"},
    {SshAccount::S3, L"s3"},
}};

std::string utf8_text_or(Tree const& entry, std::wstring const& key) {
  return wstring_to_string(values::text_or(entry, key, L""));
}

std::uint16_t port_of(Tree const& entry, std::string const& account_name) {
  auto text = values::text(entry, L"port");
  if (!text) return 22;
  if (auto const port = Utilities::util::decimal_number(*text, 65535))
    return static_cast<std::uint16_t>(*port);
  Utilities::log_at(LogLevel::Warning,
                    Utilities::translation::translate("ssh_account_port_invalid",
                                                      {string_to_wstring(account_name), *text}));
  return 22;
}

}  // namespace

bool address_holds_password(std::string const& url) {
  std::size_t const scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return false;
  std::string const rest = url.substr(scheme_end + 3);
  std::string const authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t const at = authority.rfind('@');
  return at != std::string::npos && authority.substr(0, at).find(':') != std::string::npos;
}

std::filesystem::path password_key_file_path() {
  return Utilities::to_path(Config::get_root_pathname()).parent_path() / "secret.key";
}

SshAccount read_ssh_account(Tree const& entry) {
  SshAccount account;
  account.set_name(wstring_to_string(values::required_text(entry, L"name")));
  account.set_host(wstring_to_string(values::required_text(entry, L"host")));
  account.set_user(wstring_to_string(values::required_text(entry, L"user")));
  account.port = port_of(entry, account.name());
  account.hostKey = utf8_text_or(entry, L"hostKey");
  account.keyFile = utf8_text_or(entry, L"keyFile");
  account.url = utf8_text_or(entry, L"url");
  // It would stand in plain text in the file and in every line that names the address.
  if (address_holds_password(account.url))
    throw std::runtime_error(wstring_to_string(Utilities::translation::translate(
        "config_url_password", {string_to_wstring(account.name())})));
  for (auto const& [kind, key] : KIND_KEYS) {
    auto value = values::text(entry, key);
    if (value && values::is_true(*value)) {
      account.kind = kind;
    } else if (account.kind == kind) {
      account.kind = SshAccount::Ssh;
    }
  }
  account.region = utf8_text_or(entry, L"region");
  account.unknown_keys = known_keys::unknown_members(entry, known_keys::Section::Account);
  account.clientId = utf8_text_or(entry, L"clientId");
  std::string const secret = utf8_text_or(entry, L"clientSecret");
  if (!passwordcrypto::is_encrypted(secret)) {
    account.clientSecret = secret;
  } else if (auto plain = passwordcrypto::decrypt(secret, password_key_file_path())) {
    account.clientSecret = *plain;
  } else {
    account.stored_client_secret = secret;
  }
  std::string password = wstring_to_string(values::required_text(entry, L"password"));
  if (!passwordcrypto::is_encrypted(password)) {
    account.set_password(password);
    return account;
  }
  if (auto plain = passwordcrypto::decrypt(password, password_key_file_path())) {
    account.set_password(*plain);
  } else {
    account.stored_password = password;
    Utilities::log_fatal(Utilities::translation::translate_utf8("ssh_password_not_decryptable"),
                         account.name());
  }
  return account;
}

void write_ssh_account(SshAccount const& account, Tree& entry) {
  values::append(entry, L"name", string_to_wstring(account.name()));
  values::append(entry, L"host", string_to_wstring(account.host()));
  values::append(entry, L"user", string_to_wstring(account.user()));
  values::append(entry, L"port", std::to_wstring(account.port));
  values::append(entry, L"hostKey", string_to_wstring(account.hostKey));
  if (!account.keyFile.empty())
    values::append(entry, L"keyFile", string_to_wstring(account.keyFile));
  if (!account.url.empty()) values::append(entry, L"url", string_to_wstring(account.url));
  for (auto const& [kind, key] : KIND_KEYS) {
    if (account.kind != kind) continue;
    values::append(entry, key, L"true");
    if (kind == SshAccount::S3) values::append(entry, L"region", string_to_wstring(account.region));
  }
  std::string stored;
  if (account.password().empty() && !account.stored_password.empty()) {
    stored = account.stored_password;
  } else {
    stored = passwordcrypto::encrypt_or_throw(account.password(), password_key_file_path(),
                                              account.name());
  }
  values::append(entry, L"password", string_to_wstring(stored));
  if (!account.clientId.empty())
    values::append(entry, L"clientId", string_to_wstring(account.clientId));
  std::string secret = account.stored_client_secret;
  if (!account.clientSecret.empty())
    secret = passwordcrypto::encrypt_or_throw(account.clientSecret, password_key_file_path(),
                                              account.name());
  if (!secret.empty()) values::append(entry, L"clientSecret", string_to_wstring(secret));
  known_keys::put_back_unknown(entry, account.unknown_keys);
}

Device read_device(Tree const& entry) {
  Device device;
  device.id = wstring_to_string(values::required_text(entry, L"id"));
  device.name = wstring_to_string(values::required_text(entry, L"name"));
  device.certFingerprint = wstring_to_string(values::required_text(entry, L"certFingerprint"));
  device.sshHostKey = utf8_text_or(entry, L"sshHostKey");
  if (!valid_device_id(device.id)) throw std::runtime_error("invalid device id");
  device.unknown_keys = known_keys::unknown_members(entry, known_keys::Section::Device);
  return device;
}

void write_device(Device const& device, Tree& entry) {
  values::append(entry, L"id", string_to_wstring(device.id));
  values::append(entry, L"name", string_to_wstring(device.name));
  values::append(entry, L"certFingerprint", string_to_wstring(device.certFingerprint));
  values::append(entry, L"sshHostKey", string_to_wstring(device.sshHostKey));
  known_keys::put_back_unknown(entry, device.unknown_keys);
}

}  // namespace KVO_Core
