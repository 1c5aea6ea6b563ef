// The old name of a renamed file among remembered entries of one size: looking only at the times
// near the new file's finds what a look at every entry finds, at the edges of the tolerance, at
// whole seconds on remote sides and around the Unix epoch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/sync/decide/Renames.h"
#include "engine_fixture.h"

namespace {

using namespace engine_test;
using KVO_Core::FileDifference;
using KVO_Core::FileState;
using KVO_Core::SSHPATH;
using KVO_Core::SyncState;
using Time = fs::file_time_type;

// Every file entry of the new file's size whose time on that side is within the tolerance.
std::optional<std::wstring> by_every_entry(SyncState const& state, FileDifference const& d,
                                           std::wstring const& key, bool to_target) {
  std::uint64_t const size = to_target ? d.source_size : d.dest_size;
  Time const time = to_target ? d.source_mtime : d.dest_mtime;
  std::optional<std::wstring> found;
  for (auto const& [candidate, entry] : state.entries) {
    Time const remembered = to_target ? entry.source_time : entry.target_time;
    if (candidate == key || entry.link_target || entry.size != size || d.newer(remembered, time) ||
        d.newer(time, remembered))
      continue;
    if (found) return std::nullopt;
    found = candidate;
  }
  return found;
}

TEST(RenameCandidates, AgreeWithALookAtEveryEntry) {
  std::vector<std::int64_t> offsets;  // nanoseconds from the new file's time
  for (std::int64_t seconds = -4; seconds <= 4; ++seconds)
    for (std::int64_t rest : {-1, 0, 1, 500'000'000})
      offsets.push_back(seconds * 1'000'000'000 + rest);
  auto const unix_zero = Utilities::file_time::to_file_time(0);
  std::vector<Time> const news{at(0), at(0.3), at(0) - std::chrono::nanoseconds(1),
                               unix_zero - std::chrono::milliseconds(500), unix_zero};
  int renames = 0;
  for (SSHPATH ssh : {SSHPATH::None, SSHPATH::Target})
    for (std::uint16_t tolerance : {0, 2})
      for (bool to_target : {true, false})
        for (Time const when : news)
          for (std::size_t i = 0; i < offsets.size(); ++i)
            for (std::size_t j = i; j < offsets.size(); ++j) {
              KVO_Core::CompareItems items;
              items.timeToleranceSeconds = tolerance;
              FileDifference d(L"s", L"t", items, ssh, true, nullptr, false);
              (to_target ? d.source_size : d.dest_size) = 5;
              (to_target ? d.source_mtime : d.dest_mtime) = when;
              auto const near = [&](std::size_t k) {
                Time const t = when + std::chrono::nanoseconds(offsets[k]);
                return to_target ? FileState{5, t, {}, std::nullopt}
                                 : FileState{5, {}, t, std::nullopt};
              };
              SyncState::Entries entries{{L"a", near(i)},
                                         {L"new", near(0)},  // the pair itself never counts
                                         {L"other size", FileState{6, when, when, std::nullopt}},
                                         {L"link", FileState{0, when, when, L"x"}}};
              if (j != i) entries.emplace(L"b", near(j));
              SyncState const state(L"/s", L"/t", std::move(entries));
              auto const expected = by_every_entry(state, d, L"new", to_target);
              ASSERT_EQ(KVO_Core::only_old_name(state, d, L"new", to_target), expected)
                  << "ssh " << static_cast<int>(ssh) << " tolerance " << tolerance << " offsets "
                  << offsets[i] << " " << offsets[j] << " at " << when.time_since_epoch().count();
              if (expected) ++renames;
            }
  EXPECT_GT(renames, 0);  // the table holds single fits, not only ambiguous ones
}

}  // namespace
