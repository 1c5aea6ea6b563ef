// account add KIND NAME [options] / account set NAME [options] / account list / account remove
// NAME: the remote accounts of the configuration, with the fields each kind needs; secrets are
// asked for, never printed. What add and set save has logged in once unless told not to check.
#include <algorithm>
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
#include "frontend/LoginCheck.h"
#include "frontend/Secret.h"
#include "utilities/ShownAddress.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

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

// Whether each option was given, by name, in the order add reads them.
using Given = std::vector<std::pair<char const*, bool>>;

// An option another kind of account takes would be dropped without a word: a usage error.
void only_options_of(Kind const& kind, Given const& given) {
  for (auto const& [option, present] : given) {
    if (!present) continue;
    if (!takes(kind, option))
      throw UsageError(text("fe_option_not_for_kind", {std::string("--") + option, kind.word}));
  }
}

// The address every web store checks before its first request, checked before it is saved.
std::string allowed_address(std::string const& url) {
  if (!KVO_Core::webdav::address_allowed(url))
    fail("fe_account_address_refused", {Utilities::shown_address(url)});
  return url;
}

Kind const& kind_named(std::string const& word) {
  for (Kind const& kind : KINDS)
    if (word == kind.word) return kind;
  throw UsageError(text("fe_account_unknown_kind", {word}));
}

Kind const* kind_of(SshAccount const& account) {
  for (Kind const& kind : KINDS)
    if (kind.kind == account.kind && kind.web == KVO_Core::cloud_store::handles(account))
      return &kind;
  return nullptr;
}

char const* kind_word(SshAccount const& account) {
  Kind const* kind = kind_of(account);
  return kind ? kind->word : "?";
}

std::string required(std::optional<std::string> const& value, char const* option) {
  if (!value || value->empty()) throw UsageError(text("fe_option_required", {option}));
  return *value;
}

// The options that set an account's fields, as given.
struct Fields {
  explicit Fields(Arguments& args)
      : host(args.option("host")),
        port(args.port("port")),
        user(args.option("user")),
        url(args.option("url")),
        region(args.option("region")),
        key_file(args.option("key-file")) {}

  Given given() const {
    return {{"host", host.has_value()},     {"port", port.has_value()},
            {"user", user.has_value()},     {"url", url.has_value()},
            {"region", region.has_value()}, {"key-file", key_file.has_value()}};
  }
  bool none() const { return !host && !port && !user && !url && !region && !key_file; }

  // Writes the given fields into the account. Where the account is and who logs in are required
  // of a new account of every kind that takes them, and never empty.
  void set_on(SshAccount& account, Kind const& kind, bool new_account) const {
    auto const wanted = [&](auto const& value, char const* option) {
      return value || (new_account && takes(kind, option));
    };
    if (wanted(host, "host")) account.set_host(required(host, "--host"));
    if (wanted(url, "url")) account.url = allowed_address(required(url, "--url"));
    if (wanted(user, "user")) account.set_user(required(user, "--user"));
    if (port) account.port = *port;
    // An empty key file is a password login.
    if (key_file) account.keyFile = *key_file;
    if (region) account.region = *region;
  }

  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> user, url, region, key_file;
};

// Asks for the account's password, or the pass phrase of its key file.
std::string secret_for(SshAccount const& account, Kind const& kind) {
  return read_secret(text(account.keyFile.empty() ? kind.secret_prompt : "fe_passphrase_prompt",
                          {account.user()}));
}

// The account's place in the list; Failure naming it when there is none.
std::size_t index_of(std::string const& name) {
  auto const accounts = Config::instance()->ssh_accounts_snapshot();
  for (std::size_t index = 0; index < accounts.size(); ++index)
    if (accounts[index].name() == name) return index;
  fail("fe_unknown_account", {name});
}

// The service would find a key it cannot open only at its first pass.
void usable_key_file(SshAccount const& account) {
  if (auto const refusal = KVO_Core::ssh_login::key_file_refusal(account))
    fail("fe_account_key_refused",
         {account.keyFile, Utilities::translation::translate_utf8(refusal->c_str())});
}

// Tries the login once before anything is saved; a refused one saves nothing.
void login_checked(SshAccount const& account, std::vector<std::string> const& remote_paths,
                   bool saved = true) {
  bool host_key_refused = false;
  if (auto const refusal = login_refusal(account, remote_paths, &host_key_refused))
    // The key is accepted by host-key, which knows saved accounts only.
    fail(host_key_refused && !saved ? "fe_check_failed_host_key" : "fe_check_failed",
         {account.name(), *refusal});
  say("fe_check_worked", {account.name()});
  std::fflush(stdout);
}

int account_add(Arguments& args) {
  Fields const fields(args);
  auto const host_key = args.option("host-key");
  bool const no_check = args.flag("no-check");
  args.finish(3, 3);
  Kind const& kind = kind_named(args.positionals()[1]);
  Given given = fields.given();
  given.emplace_back("host-key", host_key.has_value());
  only_options_of(kind, given);
  std::string const name = args.positionals()[2];
  // A remote path is split at its first colon: a name holding one could never be addressed.
  if (name.empty() || name.find(':') != std::string::npos) fail("fe_account_bad_name", {name});
  load_config(true);
  if (Config::instance()->find_ssh_account_by_name(name)) fail("fe_account_name_taken", {name});

  SshAccount account;
  account.set_name(name);
  account.kind = kind.kind;
  fields.set_on(account, kind, true);
  if (host_key) account.hostKey = *host_key;
  if (kind.secret_prompt) account.set_password(secret_for(account, kind));
  usable_key_file(account);
  if (kind.web && account.url.empty())
    account.url = KVO_Core::cloud_store::store_for(account).default_address();
  // An OAuth account has no login before its first `login`, which is its check.
  if (!no_check && kind.secret_prompt) login_checked(account, {}, false);
  ConfigEdit edit(true);
  // Another command may have taken the name while the secret was asked for.
  if (Config::instance()->find_ssh_account_by_name(name)) fail("fe_account_name_taken", {name});
  Config::instance()->add(account, false);
  edit.save();
  record("fe_account_added", {name, kind.word});
  if (KVO_Core::cloud_store::oauth_provider(account)) say("fe_account_needs_login", {name});
  return 0;
}

// The new values of the given fields; the fields that are not given keep theirs.
int account_set(Arguments& args) {
  Fields const fields(args);
  bool const password = args.flag("password");
  bool const no_check = args.flag("no-check");
  args.finish(2, 2);
  if (fields.none() && !password) throw UsageError(text("fe_account_nothing_to_set"));
  std::string const name = args.positionals()[1];
  load_config();
  SshAccount account = account_named(name);
  Kind const* kind = kind_of(account);
  if (!kind) fail("fe_unknown_account", {name});
  only_options_of(*kind, fields.given());
  if (password && !kind->secret_prompt)
    throw UsageError(text("fe_option_not_for_kind", {"--password", kind->word}));
  fields.set_on(account, *kind, false);
  if (password) account.set_password(secret_for(account, *kind));
  usable_key_file(account);
  std::vector<std::string> remote_paths;
  for (KVO_Core::SyncItem const& item : items_using(name))
    for (auto const* side : {&item.source(), &item.target()})
      if (auto const* remote = item.ssh_path(*side); remote && remote->account().name() == name)
        remote_paths.push_back(Utilities::util::wstring_to_string(remote->remote_path()));
  if (!no_check) login_checked(account, remote_paths);

  ConfigEdit edit;
  // The file may have changed during the check (a token the service rotated): the new values go
  // onto the account as it stands now.
  SshAccount changed = account_named(name);
  fields.set_on(changed, *kind, false);
  if (password) changed.set_password(account.password());
  // The items hold copies of their accounts: each gets the new one, so that nothing in this
  // process goes on with the old values.
  Config* config = Config::instance();
  if (!config->update_ssh_account(index_of(name), changed)) fail("fe_unknown_account", {name});
  config->update_ssh_account_references(name, changed);
  edit.save();
  record("fe_account_changed", {name});
  return 0;
}

int account_list(Arguments& args) {
  args.finish(1, 1);
  // Before the first item there is no file: an empty list, no failure.
  load_config(true);
  auto const accounts = Config::instance()->ssh_accounts_snapshot();
  for (SshAccount const& account : accounts) {
    std::string where =
        !account.url.empty() ? Utilities::shown_address(account.url) : account.host();
    if (!KVO_Core::cloud_store::handles(account) && account.port != 22)
      where += ":" + std::to_string(account.port);
    std::printf("%-20s %-8s %-16s %s\n", printable(account.name()).c_str(), kind_word(account),
                printable(account.user()).c_str(), printable(where).c_str());
  }
  std::vector<KVO_Core::RefusedPart> const refused =
      refused_of(KVO_Core::RefusedPart::Kind::Account);
  print_refused(refused, 20, 1);
  if (accounts.empty() && refused.empty()) say("fe_account_none");
  return 0;
}

int account_remove(Arguments& args) {
  args.finish(2, 2);
  load_config();
  ConfigEdit edit;
  std::string const name = args.positionals()[1];
  Config* config = Config::instance();
  std::size_t const index = index_of(name);
  if (auto const users = items_using(name); !users.empty())
    fail("fe_account_in_use", {name, item_names(users)});
  if (!config->remove_ssh_account(index)) fail("fe_unknown_account", {name});
  edit.save();
  record("fe_account_removed", {name});
  return 0;
}

int account_command(Arguments& args) {
  return run_verb(args, {{"add", account_add},
                         {"set", account_set},
                         {"list", account_list},
                         {"remove", account_remove}});
}

}  // namespace

Command const account_row{"account",
                          "fe_account_summary",
                          "fe_account_usage",
                          account_command,
                          {"host", "port", "user", "url", "region", "key-file", "host-key"}};

}  // namespace frontend
