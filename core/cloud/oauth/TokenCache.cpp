#include "core/cloud/oauth/TokenCache.h"

#include <algorithm>
#include <utility>

#include "core/cloud/CloudStore.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::oauth {

namespace {

constexpr auto EXPIRY_MARGIN = std::chrono::seconds(60);
// A write that failed (a full disk, say) is not tried at every request.
constexpr auto RETRY_AFTER_FAILURE = std::chrono::seconds(30);
// Lifetimes beyond a year are not believed; the bound keeps the time arithmetic in range.
constexpr std::int64_t LONGEST_LIFETIME = 365LL * 86400;
// Every rotation is saved, and a pass may hold an account it read many rotations ago: that
// account's token must still count as this login's.
constexpr std::size_t CONFIGURED_KEPT = 1000;

using Utilities::util::string_to_wstring;

}  // namespace

TokenCache::TokenCache(Clock clock, Exchange exchange, Save save)
    : clock_(std::move(clock)), exchange_(std::move(exchange)), save_(std::move(save)) {}

TokenCache::Entry& TokenCache::entry_for(SshAccount const& account) {
  auto& entry = entries_[account.name()];
  bool const same_login = entry.newest.empty() || account.password() == entry.newest ||
                          std::find(entry.configured.begin(), entry.configured.end(),
                                    account.password()) != entry.configured.end();
  if (!same_login) entry = Entry{};
  return entry;
}

void TokenCache::save_if_due(std::string const& name, Entry& entry, SaveTry how) {
  if (!entry.unsaved) return;
  auto const now = clock_();
  if (how == SaveTry::Now && entry.failed_at && now - *entry.failed_at < RETRY_AFTER_FAILURE)
    return;
  // The configuration holds the last of these for this login.
  switch (save_(name, entry.configured.back(), entry.newest, how)) {
    case SaveOutcome::Deferred:
      if (!entry.told)
        Utilities::log_at(Utilities::LogLevel::Warning,
                          Utilities::translation::translate("oauth_token_not_saved_yet",
                                                            {string_to_wstring(name)}));
      entry.told = true;
      return;
    case SaveOutcome::Failed:
      entry.failed_at = now;
      return;
    case SaveOutcome::Saved:
      entry.configured.push_back(entry.newest);
      if (entry.configured.size() > CONFIGURED_KEPT)
        entry.configured.erase(entry.configured.begin());
      if (entry.told)
        Utilities::log_at(Utilities::LogLevel::Info,
                          Utilities::translation::translate("oauth_token_saved_later",
                                                            {string_to_wstring(name)}));
      break;
    case SaveOutcome::NotApplicable:
      break;
  }
  entry.unsaved = false;
  entry.told = false;
  entry.failed_at.reset();
}

bool TokenCache::save_unsaved(SaveTry how) {
  std::lock_guard lock(mutex_);
  bool all_saved = true;
  for (auto& [name, entry] : entries_) {
    save_if_due(name, entry, how);
    if (entry.unsaved && how == SaveTry::BeforeExit)
      Utilities::log_at(
          Utilities::LogLevel::Error,
          Utilities::translation::translate("oauth_token_not_saved", {string_to_wstring(name)}));
    all_saved = all_saved && !entry.unsaved;
  }
  return all_saved;
}

std::vector<std::string> TokenCache::unsaved() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (auto const& [name, entry] : entries_)
    if (entry.unsaved) names.push_back(name);
  return names;
}

std::optional<std::string> TokenCache::cached(Entry const& entry) const {
  if (!entry.token.empty() && clock_() + EXPIRY_MARGIN < entry.expires) return entry.token;
  return std::nullopt;
}

std::string TokenCache::access_token(SshAccount const& account) {
  std::unique_lock lock(mutex_);
  // The exchange under way may bring the token this request needs; two exchanges of one rotating
  // refresh token would have the second refused.
  exchange_ended_.wait(lock, [&] { return !exchanging_.contains(account.name()); });
  auto& entry = entry_for(account);
  // A command has no rounds of saves: its requests try a deferred save again.
  save_if_due(account.name(), entry, SaveTry::Now);
  if (auto token = cached(entry)) return *token;
  return exchanged(account, lock);
}

std::string TokenCache::exchanged(SshAccount const& account, std::unique_lock<std::mutex>& lock) {
  std::string const name = account.name();
  std::string const refresh = [&] {
    Entry const& entry = entries_[name];
    return entry.newest.empty() ? account.password() : entry.newest;
  }();
  // Ends under the lock, after the rotated token's save: the next request of this name sends
  // the newest refresh token.
  struct Exchanging {
    TokenCache& cache;
    std::unique_lock<std::mutex>& lock;
    std::string const& name;
    ~Exchanging() {
      if (!lock.owns_lock()) lock.lock();
      cache.exchanging_.erase(name);
      cache.exchange_ended_.notify_all();
    }
  } const exchanging{*this, lock, name};
  exchanging_.insert(name);
  // The network may take its time: the rounds of saves and other accounts go on meanwhile.
  lock.unlock();
  Grant grant = exchange_(account, refresh);
  lock.lock();
  // Looked up again: a forget may have dropped the entry meanwhile.
  auto& entry = entry_for(account);
  auto const now = clock_();
  entry.token = std::move(grant.access_token);
  auto const lifetime = std::clamp<std::int64_t>(grant.expires_in.value_or(0), 0, LONGEST_LIFETIME);
  entry.expires = now + std::chrono::seconds(lifetime);
  if (entry.newest.empty()) {
    entry.newest = account.password();
    entry.configured = {account.password()};
  }
  if (!grant.refresh_token.empty() && grant.refresh_token != entry.newest) {
    entry.newest = std::move(grant.refresh_token);
    entry.unsaved = true;
    entry.failed_at.reset();
    save_if_due(name, entry, SaveTry::Now);
  }
  return entry.token;
}

bool TokenCache::forget(SshAccount const& account, std::string const& refused) {
  if (!cloud_store::oauth_provider(account)) return false;
  std::lock_guard lock(mutex_);
  auto found = entries_.find(account.name());
  // Another request refused with the same token dropped it first: the next one is new.
  if (found == entries_.end()) return !refused.empty();
  auto& entry = found->second;
  if (!refused.empty() && entry.token != refused) return true;
  if (entry.unsaved) {
    // The rotated refresh token may be the only valid one left: keep it for the next refresh.
    entry.token.clear();
    entry.expires = {};
  } else {
    entries_.erase(found);
  }
  return true;
}

}  // namespace KVO_Core::oauth
