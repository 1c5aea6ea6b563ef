// The remembered state in memory: change marks, the size index, forgetting, deferrals and claims.
#include "core/sync/state/SyncState.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using KVO_Core::FileState;
using KVO_Core::PendingDeletion;
using KVO_Core::SyncState;

// file has no times and no link target; link has size 0 plus a target, which is what keeps it out
// of the size index.
FileState file(std::uint64_t size) { return FileState{size, {}, {}, std::nullopt}; }
FileState link(std::wstring const& target) { return FileState{0, {}, {}, target}; }

// Recording an equal value leaves changed false. A new size sets it and moves the entry in the
// index from size 3 to size 4.
TEST(SyncState, RecordingTheSameValueLeavesItUnchanged) {
  SyncState state(L"/s", L"/t", {{L"a", file(3)}});
  state.record(L"a", file(3));
  EXPECT_FALSE(state.changed);
  state.record(L"a", file(4));
  EXPECT_TRUE(state.changed);
  EXPECT_TRUE(state.with_size(3, true).empty());
  ASSERT_EQ(std::ranges::distance(state.with_size(4, true)), 1u);
  EXPECT_EQ(*state.with_size(4, true).begin()->key, L"a");
}

// The links l (given to the constructor) and m (recorded) both have size 0, yet only e is listed
// under size 0 and in by_source_time.
TEST(SyncState, LinkEntriesAreNotIndexedBySize) {
  SyncState state(L"/s", L"/t", {{L"l", link(L"x")}});
  state.record(L"m", link(L"y"));
  state.record(L"e", file(0));
  ASSERT_EQ(std::ranges::distance(state.with_size(0, false)), 1u);
  EXPECT_EQ(*state.with_size(0, false).begin()->key, L"e");
  EXPECT_EQ(state.by_source_time.size(), 1u);
}

// In the first pass both entries are seen, so nothing is dropped and changed stays false. In the
// second pass only a is seen, so b leaves the entries and the index, and seen_keys is cleared.
TEST(SyncState, ForgetUnseenDropsOnlyWhatThePassDidNotMeet) {
  SyncState state(L"/s", L"/t", {{L"a", file(1)}, {L"b", file(2)}});
  state.seen(L"a");
  state.seen(L"b");
  state.forget_unseen();
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(state.entries.size(), 2u);
  state.seen(L"a");
  state.forget_unseen();
  EXPECT_TRUE(state.changed);
  EXPECT_EQ(state.find(L"b"), nullptr);
  EXPECT_TRUE(state.with_size(2, true).empty());
  EXPECT_TRUE(state.seen_keys.empty());
}

TEST(SyncState, KeepBelowProtectsTheEntriesOfAnUnlistedFolder) {
  SyncState state(L"/s", L"/t", {{L"d/x", file(1)}, {L"d/y/z", file(2)}, {L"dz", file(3)}});
  // keep_below protects entries strictly below d at any depth. dz only shares the prefix, so it is
  // dropped.
  state.keep_below(L"d");
  state.forget_unseen();
  EXPECT_NE(state.find(L"d/x"), nullptr);
  EXPECT_NE(state.find(L"d/y/z"), nullptr);
  EXPECT_EQ(state.find(L"dz"), nullptr);
}

// Records of sent files: one met, recorded or below a folder that could not be listed survives the
// pass's end; only a record that changes marks them.
TEST(SyncState, SentFilesForgetOnlyWhatThePassDidNotMeet) {
  KVO_Core::SentFiles sent;
  KVO_Core::SentFile const one{1, {}, 1, {}};
  for (wchar_t const* key : {L"a", L"d/x", L"d/y/z", L"dz", L"e"}) sent.remember(key, one);
  // changed is cleared here so that the following steps alone decide whether it gets set.
  sent.changed = false;
  sent.forget_unmet();
  EXPECT_FALSE(sent.changed) << "a record made in the pass counts as met";
  EXPECT_EQ(sent.meet(L"a"), one);
  EXPECT_EQ(sent.meet(L"nothing"), std::nullopt);
  sent.keep_below(L"d");
  // Remembering an equal value marks e as met but leaves changed false. The forget_unmet that
  // follows then drops only dz.
  sent.remember(L"e", one);
  EXPECT_FALSE(sent.changed);
  sent.forget_unmet();
  EXPECT_TRUE(sent.changed);
  std::set<std::wstring> left;
  for (auto const& [key, file] : sent.records()) left.insert(key);
  EXPECT_EQ(left, (std::set<std::wstring>{L"a", L"d/x", L"d/y/z", L"e"}));
  // An empty key protects every record, so all four survive this end of pass.
  sent.keep_below(L"");
  sent.forget_unmet();
  EXPECT_EQ(sent.size(), 4u);
  // Met and protected marks do not outlast a forget_unmet, so with nothing met since then, every
  // record goes.
  sent.forget_unmet();
  EXPECT_TRUE(sent.empty());
}

TEST(SyncState, KnowsBelowMeansStrictlyInsideTheFolder) {
  // A known entry a/b counts as below a. ab/c only shares the prefix, and a itself is not below a.
  EXPECT_TRUE(SyncState(L"", L"", {{L"a/b", file(1)}}).knows_below(L"a"));
  EXPECT_FALSE(SyncState(L"", L"", {{L"ab/c", file(1)}, {L"a", file(1)}}).knows_below(L"a"));
}

// Synced folders are known as themselves and to the folders above them; the end of a pass keeps
// those met or below a folder that could not be listed, and only a change marks the state.
TEST(SyncState, RememberedFoldersAreKnownAndForgottenLikeEntries) {
  SyncState state(L"", L"");
  for (wchar_t const* key : {L"d", L"d/e", L"d e", L"x/y", L"gone"}) state.met_folder(key);
  EXPECT_TRUE(state.changed);
  EXPECT_TRUE(state.knows_below(L"d") && state.knows_below(L"d/e") && state.knows_below(L"x") &&
              state.knows_below(L"x/y") && state.knows_below(L"gone"));
  // Nothing was met below d/e, and x/y z is a different name from x/y, so both lookups fail.
  EXPECT_FALSE(state.knows_below(L"d/e/f"));
  EXPECT_FALSE(state.knows_below(L"x/y z"));
  state.forget_unseen();
  state.changed = false;
  state.met_folder(L"x/y");
  state.keep_below(L"d");
  // x/y was met, and d and d/e are protected by keep_below d. d e and gone are dropped, which sets
  // changed.
  state.forget_unseen();
  EXPECT_TRUE(state.changed);
  EXPECT_EQ(state.folders, (std::set<std::wstring>{L"d", L"d/e", L"x/y"}));
  EXPECT_TRUE(state.folders_met.empty());
  state.changed = false;
  state.keep_below(L"");
  // Protecting everything drops nothing, so changed stays false.
  state.forget_unseen();
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(state.folders.size(), 3u);
}

TEST(SyncState, DeferralsAfterARenameAreDroppedAndEarlierOnesClaimed) {
  SyncState state(L"/s", L"/t");
  state.defer(PendingDeletion{L"old", L"/s/old", L"/t/old", true, 3, false});
  state.defer(PendingDeletion{L"other", L"/s/other", L"/t/other", true, 1, false});
  // claim hands out a deferral once, with its size 3, and a second claim of the same key finds
  // nothing.
  auto const claimed = state.claim(L"old");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->size, 3u);
  EXPECT_FALSE(state.claim(L"old"));
  state.renamed(L"gone");
  // Because gone was renamed first, this later deferral is dropped, and take_deletions returns
  // only other and empties deletions.
  state.defer(PendingDeletion{L"gone", L"", L"", true, 0, false});
  auto const left = state.take_deletions();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, L"other");
  EXPECT_TRUE(state.deletions.empty());
}

}  // namespace
