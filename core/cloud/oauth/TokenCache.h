// Access tokens per account name, refreshed from the account's refresh token when missing or
// within a minute of their expiry. A refresh token that the provider rotates is kept here, used
// for the next refresh and saved into the configuration as it comes: the provider may have
// revoked every older one. No lock of the cache is held across an exchange.
//
// The clock, the token exchange and the save are given by the owner, so that the process-wide
// cache (AccessToken.h) and tests share this one logic.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/config/Accounts.h"

namespace KVO_Core::oauth {

// What the token endpoint handed out for a refresh token.
struct Grant {
  std::string access_token;
  std::optional<std::int64_t> expires_in;  // seconds; none when the answer named none
  std::string refresh_token;               // empty when the provider kept the old one
};

// How saving a rotated refresh token into the configuration went.
enum class SaveOutcome {
  Saved,
  // The account is gone or holds a refresh token of another login: nothing to save.
  NotApplicable,
  // The file changed on disk since it was read, or another writer held its lock, so it was not
  // written: try again later (save_unsaved), once the service has read the file again.
  Deferred,
  // The write failed otherwise (reported by the configuration): try again after a pause.
  Failed,
};

// How a save may go about it. Now: without waiting for another writer's lock, as a request or a
// housekeeping loop must not wait for another program. BeforeExit: waiting a bounded while for
// the lock, and reading a file changed on disk again first, as nothing else will save it later.
enum class SaveTry { Now, BeforeExit };

class TokenCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Exchanges the refresh token for an access token; throws on failure.
  using Exchange = std::function<Grant(SshAccount const& account, std::string const& refresh)>;
  // Puts `new_token` into the named account when it holds `old_token` (or already `new_token`)
  // and writes the configuration file.
  using Save = std::function<SaveOutcome(std::string const& name, std::string const& old_token,
                                         std::string const& new_token, SaveTry how)>;

  TokenCache(Clock clock, Exchange exchange, Save save);

  // A bearer token for the account; exchanges a refresh token when none is cached with more
  // than 60 s left. Failures of the exchange propagate and leave the cached state as it was.
  // Requests for one account share one exchange; those for others, and the other calls, do not
  // wait for it. A rotated refresh token is saved at once when the lock is free; otherwise (a
  // Warning says so) every later request and save_unsaved try again, none waiting for the lock.
  std::string access_token(SshAccount const& account);
  // Saves the rotated refresh tokens not in the configuration yet (with SaveTry::Now, one whose
  // write failed only after a pause). True when none is left unsaved.
  bool save_unsaved(SaveTry how);
  // The names whose rotated refresh token is not in the configuration.
  std::vector<std::string> unsaved() const;
  // Drops the cached access token of the account's name (an account with an OAuth login only);
  // true when the name had an entry. A rotated refresh token not yet saved stays known. With
  // `refused` given, a cached token other than it (one that another thread fetched since) is kept,
  // and true means that the next token will not be the refused one: also when no token is cached
  // (another request refused with it dropped it already).
  bool forget(SshAccount const& account, std::string const& refused = {});

 private:
  struct Entry {
    std::string token;
    std::chrono::steady_clock::time_point expires{};
    std::optional<std::chrono::steady_clock::time_point> failed_at;  // the last failed write
    // The newest refresh token of this login (empty until the first exchange), and the last
    // ones that the configuration held for it. An account holding none of them was logged in
    // anew, maybe to another identity: nothing cached for the old login may serve it.
    std::string newest;
    std::vector<std::string> configured;
    bool unsaved = false;  // newest is not in the configuration yet
    bool told = false;     // a Warning said that it is not
  };

  Entry& entry_for(SshAccount const& account);
  void save_if_due(std::string const& name, Entry& entry, SaveTry how);
  // The token of an entry that holds one with more than the margin left.
  std::optional<std::string> cached(Entry const& entry) const;
  std::string exchanged(SshAccount const& account, std::unique_lock<std::mutex>& lock);

  Clock clock_;
  Exchange exchange_;
  Save save_;
  mutable std::mutex mutex_;
  std::condition_variable exchange_ended_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> exchanging_;  // names whose exchange is under way
};

}  // namespace KVO_Core::oauth
