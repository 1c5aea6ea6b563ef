// key create / key adopt FILE: the identity that opens encrypted targets, and its recipient
// made the setting that encrypting items use.
#include <algorithm>
#include <fstream>
#include <string>

#include "core/crypto/EncryptionKey.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

namespace key = KVO_Core::encryption_key;

int create(Arguments& args) {
  args.finish(1, 1);
  ConfigEdit edit(true);
  if (!key::create()) {
    if (auto const recipient = key::recipient()) fail("fe_key_exists", {*recipient});
    if (key::identity()) fail("fe_key_identity_without_recipient", {key::identity_file().string()});
    fail("fe_key_not_made", {key::identity_file().string()});
  }
  edit.save();
  record("fe_key_made", {key::identity_file().string()});
  say("fe_key_recipient", {key::recipient().value_or("")});
  return 0;
}

// The identity line of an age key file (comments and blank lines around it are allowed).
std::string identity_in(std::string const& path) {
  std::ifstream in(path);
  if (!in) fail("fe_key_file_unreadable", {path});
  for (std::string line; std::getline(in, line);) {
    std::string const trimmed = Utilities::util::trimmed(line);
    std::string upper = trimmed;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.rfind(key::IDENTITY_PREFIX, 0) == 0) return trimmed;
  }
  fail("fe_key_no_identity", {path});
}

int adopt(Arguments& args) {
  args.finish(2, 2);
  std::string const identity = identity_in(args.positionals()[1]);
  ConfigEdit edit(true);
  if (!key::adopt(identity)) fail("fe_key_not_adopted", {args.positionals()[1]});
  edit.save();
  record("fe_key_adopted", {key::identity_file().string()});
  say("fe_key_recipient", {key::recipient().value_or("")});
  return 0;
}

int key_command(Arguments& args) { return run_verb(args, {{"create", create}, {"adopt", adopt}}); }

}  // namespace

Command const key_row{"key", "fe_key_summary", "fe_key_usage", key_command, {}};

}  // namespace frontend
