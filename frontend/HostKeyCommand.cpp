// host-key ACCOUNT [--pin]: the SFTP server's current key and fingerprint; --pin makes it the
// account's pinned key, so that only this key is trusted from then on.
#include <string>

#include "core/cloud/CloudStore.h"
#include "core/config/Config.h"
#include "core/remote/HostKeyTrust.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"

namespace frontend {

namespace {

int host_key_command(Arguments& args) {
  bool const pin = args.flag("pin");
  args.finish(1, 1);
  load_config();
  std::string const name = args.positionals()[0];
  KVO_Core::SshAccount const account = account_named(name);
  if (KVO_Core::cloud_store::handles(account)) fail("fe_host_key_not_sftp", {name});
  std::string error;
  auto const key = KVO_Core::fetch_ssh_host_key(account, error);
  if (!key) fail("fe_host_key_not_fetched", {account.host(), error});
  say("fe_host_key_shown", {account.host(), *key});
  say("fe_host_key_fingerprint", {KVO_Core::host_key_fingerprint(*key)});
  if (!account.hostKey.empty())
    say(KVO_Core::same_host_key(account.hostKey, *key) ? "fe_host_key_pinned_same"
                                                       : "fe_host_key_pinned_differs",
        {KVO_Core::host_key_fingerprint(account.hostKey)});
  if (!pin) return 0;
  ConfigEdit edit;
  if (!KVO_Core::Config::instance()->update_ssh_account_by_name(name, [&](KVO_Core::SshAccount& a) {
        a.hostKey = *key;
        return true;
      }))
    fail("fe_unknown_account", {name});
  edit.save();
  record("fe_host_key_pinned", {name});
  return 0;
}

}  // namespace

Command const host_key_row{
    "host-key", "fe_host_key_summary", "fe_host_key_usage", host_key_command, {}};

}  // namespace frontend
