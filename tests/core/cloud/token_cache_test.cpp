// The access-token cache with a clock, token endpoint and configuration of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/oauth/TokenCache.h"

namespace {

using namespace KVO_Core;
using namespace std::chrono_literals;
using oauth::Grant;
using oauth::SaveOutcome;
using oauth::TokenCache;

struct Save {
  std::string name, old_token, new_token;
  oauth::SaveTry how;
};

// The endpoint answers each exchange with the next access token, `expires_in` and, when
// `rotate_to` is not empty, that refresh token.
class TokenCacheTest : public ::testing::Test {
 protected:
  TokenCache cache{[this] { return now; },
                   [this](SshAccount const&, std::string const& refresh) {
                     sent.push_back(refresh);
                     if (refuse) throw std::runtime_error("refused");
                     return Grant{"access-" + std::to_string(sent.size()), expires_in, rotate_to};
                   },
                   [this](std::string const& name, std::string const& old_token,
                          std::string const& new_token, oauth::SaveTry how) {
                     saves.push_back({name, old_token, new_token, how});
                     return save_outcome;
                   }};

  static SshAccount account(std::string const& name, std::string const& refresh,
                            int kind = SshAccount::GoogleDrive) {
    SshAccount made;
    made.set_name(name);
    made.set_password(refresh);
    made.kind = kind;
    return made;
  }

  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
  std::optional<std::int64_t> expires_in = 3600;
  std::string rotate_to;
  bool refuse = false;
  SaveOutcome save_outcome = SaveOutcome::Saved;
  std::vector<std::string> sent;
  std::vector<Save> saves;
};

TEST_F(TokenCacheTest, ReusedUntilSixtySecondsBeforeExpiry) {
  auto const g = account("g", "r0");
  EXPECT_EQ(cache.access_token(g), "access-1");
  now += 3600s - 61s;
  EXPECT_EQ(cache.access_token(g), "access-1");
  now += 1s;  // exactly 60 s left: stale
  EXPECT_EQ(cache.access_token(g), "access-2");
  EXPECT_EQ(sent, (std::vector<std::string>{"r0", "r0"}));
  EXPECT_TRUE(saves.empty());
}

TEST_F(TokenCacheTest, ShortOrMissingLifetimeRefreshesEveryCall) {
  struct Case {
    std::optional<std::int64_t> expires_in;
  };
  for (auto const& c : std::vector<Case>{{std::nullopt}, {60}, {0}, {-5}}) {
    TokenCache fresh{
        [this] { return now; },
        [&](SshAccount const&, std::string const&) {
          return Grant{"t" + std::to_string(sent.size()), c.expires_in, ""};
        },
        [](auto const&, auto const&, auto const&, auto) { return SaveOutcome::Saved; }};
    auto const g = account("g", "r0");
    sent.clear();
    auto first = fresh.access_token(g);
    sent.push_back("x");
    EXPECT_NE(fresh.access_token(g), first) << c.expires_in.value_or(-1);
  }
}

// The store may revoke every older token: a rotation that waited for a later save would be lost
// to a kill. Each one is written as it comes, the last written one named as the one replaced.
TEST_F(TokenCacheTest, EveryRotationIsSavedAsItComes) {
  auto const g = account("g", "r0");
  expires_in = std::nullopt;  // every call exchanges
  for (std::string rotated : {"r1", "r2", "r3"}) {
    rotate_to = rotated;
    now += 10s;
    cache.access_token(g);
  }
  ASSERT_EQ(saves.size(), 3u);
  for (std::size_t i = 0; i < saves.size(); ++i) {
    EXPECT_EQ(saves[i].name, "g");
    EXPECT_EQ(saves[i].old_token, "r" + std::to_string(i));
    EXPECT_EQ(saves[i].new_token, "r" + std::to_string(i + 1));
    EXPECT_EQ(saves[i].how, oauth::SaveTry::Now);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"r0", "r1", "r2"}));
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::Now));
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::BeforeExit));
  EXPECT_EQ(saves.size(), 3u);
}

// Before the process ends a rotation still unsaved is tried once more, waiting for the lock.
TEST_F(TokenCacheTest, AnUnsavedRotationIsTriedAgainBeforeTheEnd) {
  auto const g = account("g", "r0");
  expires_in = std::nullopt;
  save_outcome = SaveOutcome::Deferred;
  rotate_to = "r1";
  cache.access_token(g);
  rotate_to = "r2";
  cache.access_token(g);
  save_outcome = SaveOutcome::Saved;
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::BeforeExit));
  EXPECT_EQ(saves.back().how, oauth::SaveTry::BeforeExit);
  EXPECT_EQ(saves.back().old_token, "r0");
  EXPECT_EQ(saves.back().new_token, "r2");
  auto const tried = saves.size();
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::BeforeExit));
  EXPECT_EQ(saves.size(), tried);
}

TEST_F(TokenCacheTest, RepeatedOrMissingRefreshTokenWritesNothing) {
  for (std::string answer : {"", "r0"}) {
    rotate_to = answer;
    expires_in = std::nullopt;
    cache.access_token(account("g", "r0"));
    cache.access_token(account("g", "r0"));
  }
  EXPECT_TRUE(saves.empty());
}

// A save deferred by another writer's lock is tried again by every round of saves and every
// request (a command has no rounds), none of which waits for the lock; a failed one after a pause.
TEST_F(TokenCacheTest, DeferredSaveRetriedByRoundsAndRequestsFailedOneAfterAPause) {
  auto const g = account("g", "r0");
  rotate_to = "r1";
  save_outcome = SaveOutcome::Deferred;
  cache.access_token(g);
  rotate_to = "";
  EXPECT_EQ(cache.access_token(g), "access-1") << "the access token is cached";
  EXPECT_EQ(saves.size(), 2u) << "the request did not try the save again";
  EXPECT_FALSE(cache.save_unsaved(oauth::SaveTry::Now));
  EXPECT_EQ(saves.size(), 3u);
  save_outcome = SaveOutcome::Failed;
  EXPECT_FALSE(cache.save_unsaved(oauth::SaveTry::Now));
  EXPECT_FALSE(cache.save_unsaved(oauth::SaveTry::Now));
  cache.access_token(g);
  EXPECT_EQ(saves.size(), 4u) << "a failed write is not tried again at once";
  now += 31s;
  save_outcome = SaveOutcome::Saved;
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::Now));
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::Now));
  EXPECT_EQ(saves.size(), 5u);
  for (Save const& save : saves) EXPECT_EQ(save.how, oauth::SaveTry::Now);
  EXPECT_EQ(sent, (std::vector<std::string>{"r0"}));
}

TEST_F(TokenCacheTest, ForgetDropsTheTokenButNotARotation) {
  EXPECT_FALSE(cache.forget(account("g", "r0")));  // no entry yet
  for (int kind : {0, 4}) EXPECT_FALSE(cache.forget(account("g", "r0", kind)));

  auto const g = account("g", "r0");
  cache.access_token(g);
  for (int kind : {0, 4}) EXPECT_FALSE(cache.forget(account("g", "r0", kind)));
  EXPECT_EQ(cache.access_token(g), "access-1");
  // Another kind under the same name shares the entry.
  EXPECT_TRUE(cache.forget(account("g", "r0", SshAccount::Dropbox)));
  EXPECT_FALSE(cache.forget(g));
  EXPECT_EQ(cache.access_token(g), "access-2");

  // A rotation that could not be saved yet survives a forget; after it, a rotation is written
  // at once.
  rotate_to = "r1";
  save_outcome = SaveOutcome::Deferred;
  cache.forget(g);
  cache.access_token(g);
  EXPECT_TRUE(cache.forget(g));
  rotate_to = "";
  save_outcome = SaveOutcome::Saved;
  cache.access_token(g);
  EXPECT_EQ(sent.back(), "r1");
  EXPECT_TRUE(cache.save_unsaved(oauth::SaveTry::Now));
  EXPECT_EQ(saves.back().new_token, "r1");
  auto const written = saves.size();
  rotate_to = "r2";
  cache.forget(g);
  cache.access_token(account("g", "r1"));
  EXPECT_EQ(saves.size(), written + 1);
  EXPECT_EQ(saves.back().new_token, "r2");
}

// Requests refused together: each of them is worth one more try, whether or not the first one
// has fetched its new token yet, and the first one's new token survives the others' forget.
TEST_F(TokenCacheTest, ForgettingARefusedTokenKeepsANewerOne) {
  auto const g = account("g", "r0");
  std::string const refused = cache.access_token(g);
  EXPECT_TRUE(cache.forget(g, refused));
  EXPECT_TRUE(cache.forget(g, refused)) << "the refused token is gone: the next one is new";
  EXPECT_FALSE(cache.forget(g)) << "nothing to drop";
  std::string const fresh = cache.access_token(g);
  EXPECT_NE(fresh, refused);
  EXPECT_TRUE(cache.forget(g, refused)) << "still worth one more try, with the newer token";
  EXPECT_EQ(cache.access_token(g), fresh);
  EXPECT_TRUE(cache.forget(g, fresh));
  EXPECT_NE(cache.access_token(g), fresh);
}

TEST_F(TokenCacheTest, NewLoginUnderTheSameNameUsesNothingOfTheOld) {
  rotate_to = "r1";
  save_outcome = SaveOutcome::Deferred;
  cache.access_token(account("g", "r0"));
  rotate_to = "";
  // The account was logged in anew: neither the old access token nor the old login's rotated
  // refresh token may serve it.
  EXPECT_EQ(cache.access_token(account("g", "other")), "access-2");
  EXPECT_EQ(sent.back(), "other");
  auto const tried = saves.size();
  cache.access_token(account("g", "other"));
  EXPECT_EQ(saves.size(), tried);
}

TEST_F(TokenCacheTest, FailedExchangePropagatesAndKeepsTheState) {
  auto const g = account("g", "r0");
  cache.access_token(g);
  now += 3600s;
  refuse = true;
  EXPECT_THROW(cache.access_token(g), std::runtime_error);
  refuse = false;
  EXPECT_EQ(cache.access_token(g), "access-3");
  EXPECT_EQ(sent, (std::vector<std::string>{"r0", "r0", "r0"}));
}

// Threads asking at once share one exchange: the others wait for its answer.
TEST_F(TokenCacheTest, ConcurrencyOneExchangeForManyThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (std::size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) got[t] = cache.access_token(account("shared", "r0"));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(sent.size(), 1u);
  for (auto const& token : got) EXPECT_EQ(token, "access-1");
}

// An exchange waits on the network: the rounds of saves, a forget and another account's request
// go on meanwhile (the service's loop, which writes its sign of life, runs the rounds), while a
// second request for the same account waits for the answer instead of exchanging again.
TEST(TokenCacheThreads, ConcurrencyNothingWaitsForAnExchangeButTheSameAccountsRequests) {
  std::mutex mutex;
  std::condition_variable changed;
  bool answer = false;
  std::vector<std::string> asked;
  TokenCache cache{[] { return std::chrono::steady_clock::now(); },
                   [&](SshAccount const& account, std::string const&) {
                     std::unique_lock lock(mutex);
                     asked.push_back(account.name());
                     changed.notify_all();
                     if (account.name() == "slow") changed.wait(lock, [&] { return answer; });
                     return Grant{"access-" + account.name(), 3600, "rotated-" + account.name()};
                   },
                   [](auto const&, auto const&, auto const&, auto) { return SaveOutcome::Saved; }};
  auto const named = [](std::string const& name) {
    SshAccount made;
    made.set_name(name);
    made.set_password("r0");
    made.kind = SshAccount::GoogleDrive;
    return made;
  };
  auto slow = std::async(std::launch::async, [&] { return cache.access_token(named("slow")); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return !asked.empty(); }));
  }
  auto second = std::async(std::launch::async, [&] { return cache.access_token(named("slow")); });
  auto others = std::async(std::launch::async, [&] {
    bool const saved = cache.save_unsaved(oauth::SaveTry::Now);
    cache.forget(named("other"));
    return saved && cache.access_token(named("other")) == "access-other";
  });
  bool const went_on = others.wait_for(30s) == std::future_status::ready;
  {
    std::lock_guard lock(mutex);
    answer = true;
  }
  changed.notify_all();
  EXPECT_TRUE(went_on) << "held up by the exchange of another request";
  EXPECT_TRUE(others.get());
  EXPECT_EQ(slow.get(), "access-slow");
  EXPECT_EQ(second.get(), "access-slow");
  std::lock_guard lock(mutex);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "slow"), 1);
}

}  // namespace
