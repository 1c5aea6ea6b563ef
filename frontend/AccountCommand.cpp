// account add KIND NAME [options] / account list / account remove NAME: the remote accounts of
// the configuration, with the fields each kind needs; secrets are asked for, never printed.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cloud/AddressAllowed.h"
#include "core/cloud/CloudStore.h"
#include "core/config/Config.h"
#include "core/remote/SshLogin.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Secret.h"
#include "utilities/Translation.h"

namespace frontend {

namespace {

using KVO_Core::Config;
using KVO_Core::SshAccount;

// The one table of kind words. A kind's other traits (its default address, whether it logs in)
// are asked of the store that serves it.
struct Kind {
  char const* word;
  int kind;
  bool web;                   // served by a web store: a kind-0 account with a url is WebDAV
  char const* secret_prompt;  // the message that asks for the password; none for an OAuth login
  std::initializer_list<char const*> takes;  // the options that go with it
};

// clang-format off
constexpr Kind KINDS[] = {
    {"sftp",     SshAccount::Ssh,         false, "fe_password_prompt",
                 {"host", "port", "user", "key-file", "host-key"}},
    {"webdav",   SshAccount::Ssh,         true,  "fe_password_prompt",   {"url", "user"}},
    {"s3",       SshAccount::S3,          true,  "fe_secret_key_prompt", {"url", "user", "region"}},
    {"drive",    SshAccount::GoogleDrive, true,  nullptr,                {}},
    {"onedrive", SshAccount::OneDrive,    true,  nullptr,                {}},
    {"dropbox",  SshAccount::Dropbox,     true,  nullptr,                {}},
};
// clang-format on

bool takes(Kind const& kind, std::string_view option) {
  return std::any_of(kind.takes.begin(), kind.takes.end(),
                     [&](char const* taken) { return option == taken; });
}

// The options given, by name, in the order add reads them.
using Given = std::vector<std::pair<char const*, std::optional<std::string>>>;

// An option another kind of account takes would be dropped without a word: a usage error.
void only_options_of(Kind const& kind, Given const& given) {
  for (auto const& [option, value] : given) {
    if (!value) continue;
    if (!takes(kind, option))
      throw UsageError(text("fe_option_not_for_kind", {std::string("--") + option, kind.word}));
  }
}

// The address every web store checks before its first request, checked before it is saved.
std::string allowed_address(std::string const& url) {
  if (!KVO_Core::webdav::address_allowed(url)) fail("fe_account_address_refused", {url});
  return url;
}

Kind const& kind_named(std::string const& word) {
  for (Kind const& kind : KINDS)
    if (word == kind.word) return kind;
  throw UsageError(text("fe_account_unknown_kind", {word}));
}

char const* kind_word(SshAccount const& account) {
  for (Kind const& kind : KINDS)
    if (kind.kind == account.kind && kind.web == KVO_Core::cloud_store::handles(account))
      return kind.word;
  return "?";
}

std::string required(std::optional<std::string> const& value, char const* option) {
  if (!value || value->empty()) throw UsageError(text("fe_option_required", {option}));
  return *value;
}

std::uint16_t port_of(std::string const& word) {
  unsigned value = 0;
  auto const [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (ec != std::errc() || end != word.data() + word.size() || value == 0 || value > 65535)
    throw UsageError(text("fe_bad_port", {word}));
  return static_cast<std::uint16_t>(value);
}

int add(Arguments& args) {
  auto const host = args.option("host");
  auto const port = args.option("port");
  auto const user = args.option("user");
  auto const url = args.option("url");
  auto const region = args.option("region");
  auto const key_file = args.option("key-file");
  auto const host_key = args.option("host-key");
  args.finish(3, 3);
  Kind const& kind = kind_named(args.positionals()[1]);
  only_options_of(kind, {{"host", host},
                         {"port", port},
                         {"user", user},
                         {"url", url},
                         {"region", region},
                         {"key-file", key_file},
                         {"host-key", host_key}});
  std::string const name = args.positionals()[2];
  // A remote path is split at its first colon: a name holding one could never be addressed.
  if (name.empty() || name.find(':') != std::string::npos) fail("fe_account_bad_name", {name});
  load_config(true);
  if (Config::instance()->find_ssh_account_by_name(name)) fail("fe_account_name_taken", {name});

  SshAccount account;
  account.set_name(name);
  account.kind = kind.kind;
  // Where the account is and who logs in are required of every kind that takes them.
  if (takes(kind, "host")) account.set_host(required(host, "--host"));
  if (takes(kind, "url")) account.url = allowed_address(required(url, "--url"));
  if (takes(kind, "user")) account.set_user(required(user, "--user"));
  if (port) account.port = port_of(*port);
  if (key_file) account.keyFile = *key_file;
  if (host_key) account.hostKey = *host_key;
  if (region) account.region = *region;
  if (kind.secret_prompt)
    account.set_password(read_secret(
        text(key_file ? "fe_passphrase_prompt" : kind.secret_prompt, {account.user()})));
  // The service would find a key it cannot open only at its first pass.
  if (auto const refusal = KVO_Core::ssh_login::key_file_refusal(account))
    fail("fe_account_key_refused",
         {account.keyFile, Utilities::translation::translate_utf8(refusal->c_str())});
  if (kind.web && account.url.empty())
    account.url = KVO_Core::cloud_store::store_for(account).default_address();
  Config::instance()->add(account, false);
  save_config();
  record("fe_account_added", {name, kind.word});
  if (KVO_Core::cloud_store::oauth_provider(account)) say("fe_account_needs_login", {name});
  return 0;
}

int list(Arguments& args) {
  args.finish(1, 1);
  load_config();
  auto const accounts = Config::instance()->ssh_accounts_snapshot();
  for (SshAccount const& account : accounts) {
    std::string where = !account.url.empty() ? account.url : account.host();
    if (!KVO_Core::cloud_store::handles(account) && account.port != 22)
      where += ":" + std::to_string(account.port);
    std::printf("%-20s %-8s %-16s %s\n", printable(account.name()).c_str(), kind_word(account),
                printable(account.user()).c_str(), printable(where).c_str());
  }
  if (accounts.empty()) say("fe_account_none");
  return 0;
}

int remove(Arguments& args) {
  args.finish(2, 2);
  load_config();
  std::string const name = args.positionals()[1];
  Config* config = Config::instance();
  auto const accounts = config->ssh_accounts_snapshot();
  std::size_t index = 0;
  while (index < accounts.size() && accounts[index].name() != name) ++index;
  if (index == accounts.size()) fail("fe_unknown_account", {name});
  if (config->ssh_account_referenced_by_any_item(name)) fail("fe_account_in_use", {name});
  if (!config->remove_ssh_account(index)) fail("fe_unknown_account", {name});
  save_config();
  record("fe_account_removed", {name});
  return 0;
}

}  // namespace

int account_command(Arguments& args) {
  return run_verb(args, {{"add", add}, {"list", list}, {"remove", remove}});
}

}  // namespace frontend
