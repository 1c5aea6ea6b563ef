// The configuration side of a rotated refresh token.
#pragma once

#include <string>

#include "core/cloud/oauth/TokenCache.h"

namespace KVO_Core::oauth {

// Puts `new_token` into the named account when it still holds `old_token` (or already
// `new_token`), under the accounts' lock, and writes the file when the configuration has one.
// Holds the configuration's lock from its test of the file to the rename. With SaveTry::Now,
// deferred, with nothing changed, while another writer holds the lock or the file has changed on
// disk since it was read or written here (the service reads it again, and a later try saves
// into what it read). With BeforeExit, waits up to 10 s for the lock and reads a changed file
// again first; deferred only when the lock does not come.
SaveOutcome save_refresh_token(std::string const& name, std::string const& old_token,
                               std::string const& new_token, SaveTry how = SaveTry::Now);

}  // namespace KVO_Core::oauth
