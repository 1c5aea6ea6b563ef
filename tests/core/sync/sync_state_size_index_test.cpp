// The size and time indexes of the remembered state when many entries share a size: every change
// of an entry moves exactly that entry, and a lookup lists what the entries hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/state/SyncState.h"
#include "engine_fixture.h"

namespace {

using namespace engine_test;
using KVO_Core::FileState;
using KVO_Core::SyncState;
using Time = fs::file_time_type;

// Source times cycle through 7 seconds, target times through 5.
FileState file(std::uint64_t size, int i) {
  return FileState{size, at(i % 7), at(i % 5), std::nullopt};
}

// The keys of the entries of that size with a time in [earliest, latest], as the index orders
// them (by time, then key), found by looking at every entry.
std::vector<std::wstring> expected(SyncState const& state, std::uint64_t size, bool source_side,
                                   Time earliest, Time latest) {
  std::vector<std::pair<Time, std::wstring>> found;
  for (auto const& [key, value] : state.entries) {
    Time const time = source_side ? value.source_time : value.target_time;
    if (!value.link_target && value.size == size && earliest <= time && time <= latest)
      found.emplace_back(time, key);
  }
  std::sort(found.begin(), found.end());
  std::vector<std::wstring> keys;
  for (auto const& [time, key] : found) keys.push_back(key);
  return keys;
}

std::vector<std::wstring> listed(KVO_Core::TimeRange range) {
  std::vector<std::wstring> keys;
  for (KVO_Core::TimedKey const& entry : range) keys.push_back(*entry.key);
  return keys;
}

// Every lookup of sizes 0 and 6 to 9, on both sides, over whole and partial time ranges.
void expect_lookups_match(SyncState const& state) {
  std::vector<std::pair<Time, Time>> const ranges{
      {Time::min(), Time::max()},
      {at(2), at(4)},
      {at(3), at(3)},
      {at(3) + std::chrono::nanoseconds(1), at(4) - std::chrono::nanoseconds(1)},
      {at(6), Time::max()},
      {at(4), at(2)}};
  for (std::uint64_t size : {0u, 6u, 7u, 8u, 9u})
    for (bool source_side : {true, false})
      for (auto const& [earliest, latest] : ranges)
        EXPECT_EQ(listed(state.with_size(size, source_side, earliest, latest)),
                  expected(state, size, source_side, earliest, latest))
            << size << " " << source_side;
}

TEST(SyncStateSizeIndex, FollowsEveryChangeAmongEntriesOfOneSize) {
  SyncState state(L"/s", L"/t", {});
  for (int i = 0; i < 300; ++i) state.record(L"d/f" + std::to_wstring(i), file(7, i));
  state.record(L"d/f10", file(8, 10));                         // one leaves the shared size
  state.record(L"d/f20", file(7, 20));                         // the same value again
  state.record(L"d/f25", file(7, 26));                         // same size, other times
  state.record(L"d/f30", FileState{0, {}, {}, L"elsewhere"});  // becomes a link
  state.forget(L"d/f40");
  state.forget(L"never/known");
  state.record(L"d/f10", file(7, 10));  // and comes back
  state.record(L"d/f50", file(0, 50));
  expect_lookups_match(state);
  EXPECT_EQ(std::ranges::distance(state.with_size(7, true)), 297u);
  EXPECT_EQ(state.by_source_time.size(), 298u);
  EXPECT_EQ(state.by_target_time.size(), 298u);

  // Entries that were there from the start are indexed like recorded ones; a moved state keeps
  // its indexes and a copy has its own, which outlive the original.
  SyncState loaded(L"/s", L"/t", state.entries);
  expect_lookups_match(loaded);
  SyncState moved = std::move(loaded);
  expect_lookups_match(moved);
  std::optional<SyncState> original(state);
  SyncState copy = *original;
  original.reset();
  expect_lookups_match(copy);
  copy.record(L"d/f1", file(9, 1));
  expect_lookups_match(copy);
  moved.forget_unseen();
  EXPECT_TRUE(moved.by_source_time.empty());
  EXPECT_TRUE(moved.by_target_time.empty());
}

TEST(SyncStateSizeIndex, TheLargestSizeAndTheClocksEndsAreLookedUp) {
  std::uint64_t const largest = std::numeric_limits<std::uint64_t>::max();
  SyncState const state(L"/s", L"/t",
                        {{L"a", FileState{largest, Time::max(), Time::min(), std::nullopt}},
                         {L"b", FileState{largest - 1, Time::max(), Time::max(), std::nullopt}}});
  EXPECT_EQ(listed(state.with_size(largest, true)), std::vector<std::wstring>{L"a"});
  EXPECT_EQ(listed(state.with_size(largest, false, Time::min(), Time::min())),
            std::vector<std::wstring>{L"a"});
  EXPECT_EQ(listed(state.with_size(largest - 1, true, at(0))), std::vector<std::wstring>{L"b"});
}

}  // namespace
