// webdav-root URL [--user NAME]: the address to keep as a new WebDAV account's url.
#include <string>

#include "core/cloud/http/Request.h"
#include "core/cloud/webdav/WebdavStore.h"
#include "frontend/Command.h"
#include "frontend/Secret.h"
#include "utilities/ShownAddress.h"

namespace frontend {

namespace {

int webdav_root_command(Arguments& args) {
  std::optional<std::string> const user = args.option("user");
  args.finish(1, 1);
  KVO_Core::SshAccount account;
  account.url = args.positionals()[0];
  if (account.url.rfind("https://", 0) != 0 && account.url.rfind("http://", 0) != 0)
    fail("fe_webdav_not_address", {Utilities::shown_address(account.url)});
  // Without --user no credentials are set and no password is asked for; with it the password comes
  // through read_secret.
  if (user) {
    account.set_user(*user);
    account.set_password(read_secret(text("fe_password_prompt", {*user})));
  }
  // Any exception from the probe is reported with the shown address and its reason.
  try {
    say("fe_webdav_root_found",
        {Utilities::shown_address(KVO_Core::webdav::working_address(account))});
  } catch (std::exception const& e) {
    fail("fe_webdav_root_not_found", {Utilities::shown_address(account.url), e.what()});
  }
  return 0;
}

}  // namespace

Command const webdav_root_row{
    "webdav-root", "fe_webdav_root_summary", "fe_webdav_root_usage", webdav_root_command, {"user"}};

}  // namespace frontend
