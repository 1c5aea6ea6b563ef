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
constexpr auto SAVE_INTERVAL = std::chrono::seconds(86400);
// Lifetimes beyond a year are not believed; the bound keeps the time arithmetic in range.
constexpr std::int64_t LONGEST_LIFETIME = 365LL * 86400;
constexpr std::size_t CONFIGURED_KEPT = 3;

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
  bool const due = !entry.refresh_saved || now - *entry.refresh_saved > SAVE_INTERVAL;
  if (!due && how != SaveTry::BeforeExit) return;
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
      entry.refresh_saved = now;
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
  entry.refresh_saved = now;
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

std::string TokenCache::access_token(SshAccount const& account) {
  std::lock_guard lock(mutex_);
  auto& entry = entry_for(account);
  if (!entry.token.empty() && clock_() + EXPIRY_MARGIN < entry.expires) return entry.token;

  std::string const refresh = entry.newest.empty() ? account.password() : entry.newest;
  Grant grant = exchange_(account, refresh);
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
    save_if_due(account.name(), entry, SaveTry::Now);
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
    entry.refresh_saved.reset();
  } else {
    entries_.erase(found);
  }
  return true;
}

}  // namespace KVO_Core::oauth
