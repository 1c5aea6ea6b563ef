// The mass-deletion guard through real passes: the rule's edges, one report per lasting
// refusal, queued folder removals dropped with a refused batch, and the dry run that refuses alike.
#include <memory>

#include "core/sync/decide/SyncPlan.h"
#include "core/sync/state/DeferredDeletion.h"
#include "core/sync/walk/SyncDir.h"
#include "dirs_fixture.h"

namespace {

using namespace dirs_test;
using Utilities::LogLevel;

TEST(MassDeletionRule, EdgesInUnsigned64Bits) {
  struct Row {
    std::uint64_t n, total;
    bool mass;
  };
  for (Row const row : std::vector<Row>{{9, 9, false},
                                        {10, 20, false},
                                        {11, 20, true},
                                        {10, 19, true},
                                        {10, 10, true},
                                        {10, 100, false},
                                        {UINT64_MAX / 100, UINT64_MAX / 50, false}})
    EXPECT_EQ(KVO_Core::mass_deletion(row.n, row.total), row.mass) << row.n << " of " << row.total;
}

class Guard : public DirItem {
 protected:
  // A two-way item with `total` files in step, then `deleted` of them removed in the source.
  KVO_Core::SyncItem synced_then_deleted(int total, int deleted) {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    for (int i = 0; i < total; ++i) put(src / ("f" + std::to_string(i)), "x", 0);
    auto const it = item(flags);
    run(it);
    EXPECT_EQ(files_in(dst).size(), static_cast<std::size_t>(total));
    for (int i = 0; i < deleted; ++i) fs::remove(src / ("f" + std::to_string(i)));
    return it;
  }
};

struct Case {
  int total, deleted;
  bool refused;
};

class GuardCases : public Guard, public testing::WithParamInterface<Case> {};

TEST_P(GuardCases, RefusesOnlyAMassDeletion) {
  auto const [total, deleted, refused] = GetParam();
  auto const it = synced_then_deleted(total, deleted);
  LogLines log;
  run(it);
  std::size_t const left = static_cast<std::size_t>(refused ? total : total - deleted);
  EXPECT_EQ(files_in(dst).size(), left);
  EXPECT_EQ(log.count(LogLevel::Error, "mass_deletion_refused"), refused ? 1u : 0u);
  EXPECT_EQ(report.errors.size(), refused ? 1u : 0u);
  EXPECT_EQ(state_keys().size(), left);
}

INSTANTIATE_TEST_SUITE_P(Edges, GuardCases,
                         testing::Values(Case{10, 9, false}, Case{20, 10, false},
                                         Case{20, 11, true}));

// A confirmed pass carries out the confirmed deletions past the guard and no other: the rest meet
// the guard (refused as a mass deletion, else left for the next pass), a confirmation without a
// set confirms nothing, and a confirmed file that was not deleted in the source stays.
struct Confirmed {
  int shown;  // the first `shown` of the 12 files deleted in the source; -1: no set at all
  std::size_t left;
  bool refused;
};

class ConfirmedCases : public Guard, public testing::WithParamInterface<Confirmed> {};

TEST_P(ConfirmedCases, CarriesOutTheConfirmedDeletionsOnly) {
  auto const [shown, left, refused] = GetParam();
  auto const it = synced_then_deleted(20, 12);
  KVO_Core::ItemRunOptions options;
  options.state_file = state_file;
  options.mass_deletion_confirmed = true;
  if (shown >= 0) {
    auto set = std::make_shared<KVO_Core::DeletionSet>();
    for (int i = 0; i < shown; ++i) set->add(true, w(dst / ("f" + std::to_string(i))));
    set->add(true, w(dst / "f15"));
    options.confirmed_deletions = set;
  }
  LogLines log;
  report = KVO_Core::SyncReport{};
  {
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::run_item(it, count, options);
  }
  EXPECT_EQ(files_in(dst).size(), left);
  EXPECT_TRUE(fs::exists(dst / "f15"));
  EXPECT_EQ(report.done.deleted, 20 - left);
  EXPECT_EQ(report.errors.size(), refused ? 1u : 0u);
  EXPECT_EQ(log.count(LogLevel::Error, "mass_deletion_refused"), refused ? 1u : 0u);
  EXPECT_EQ(log.count(LogLevel::Warning, "unconfirmed_deletions_kept"), refused ? 0u : 1u);
  EXPECT_EQ(state_keys().size(), left);
}

INSTANTIATE_TEST_SUITE_P(Sets, ConfirmedCases,
                         testing::Values(Confirmed{-1, 20, true}, Confirmed{8, 12, false},
                                         Confirmed{11, 9, false}),
                         [](auto const& info) {
                           return info.param.shown < 0
                                      ? std::string("no_set")
                                      : "shown_" + std::to_string(info.param.shown);
                         });

TEST_F(Guard, NineOfNineFilesTheMirrorWroteAreDeleted) {
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  for (int i = 0; i < 9; ++i) put(src / ("t" + std::to_string(i)), "x", 0);
  run(item(flags));
  ASSERT_EQ(files_in(dst).size(), 9u);
  for (int i = 0; i < 9; ++i) fs::remove(src / ("t" + std::to_string(i)));
  run(item(flags));
  EXPECT_TRUE(files_in(dst).empty());
  EXPECT_TRUE(report.errors.empty());
}

// A mirror pointed at a folder that already holds files: those it never wrote go only on the
// person's word, however few; the pass copies on meanwhile.
TEST_F(Guard, ATargetFileTheMirrorNeverWroteIsRefusedHoweverFew) {
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  put(src / "mine.txt", "m", 0);
  put(dst / "foreign.txt", "f", 0);
  LogLines log;
  for (int pass = 0; pass < 2; ++pass) {
    run(item(flags));
    ASSERT_EQ(report.errors.size(), 1u) << "pass " << pass;
    EXPECT_NE(report.errors[0].find(L"unrecorded_deletion_refused"), std::wstring::npos);
  }
  EXPECT_EQ(files_in(dst).size(), 2u);
  EXPECT_EQ(log.count(LogLevel::Error, "unrecorded_deletion_refused"), 1u);
}

// Logged and noted once while it lasts, but every refusing run counts it as its error: a run
// that leaves the deletions undone is no success. Files the item never wrote are refused
// whatever their count.
TEST_F(Guard, TenAgainstAnEmptyStateAreRefusedLoggedOnceAndAnErrorOfEveryRun) {
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  flags.trackMoves = true;  // a lasting state that starts empty
  for (int i = 0; i < 10; ++i) put(dst / ("t" + std::to_string(i)), "x", 0);
  LogLines log;
  RecordingSink sink;
  for (int pass = 0; pass < 3; ++pass) {
    run(item(flags));
    ASSERT_EQ(report.errors.size(), 1u) << "pass " << pass;
    EXPECT_NE(report.errors[0].find(L"unrecorded_deletion_refused"), std::wstring::npos);
  }
  EXPECT_EQ(files_in(dst).size(), 10u);
  EXPECT_EQ(log.count(LogLevel::Error, "unrecorded_deletion_refused"), 1u);
  ASSERT_EQ(sink.notes.size(), 1u);
  EXPECT_EQ(sink.notes[0].first, LogLevel::Error);

  // A dry run refuses as the pass does, every time, and plans none of the deletions; the mark
  // stays, so the next refusing pass is not logged again.
  KVO_Core::SyncPlan plan;
  for (int dry = 0; dry < 2; ++dry) {
    KVO_Core::SyncPlanGuard guard(&plan);
    run(item(flags), KVO_Core::SyncType::Preview);
    ASSERT_EQ(report.errors.size(), 1u) << "dry run " << dry;
    EXPECT_NE(report.errors[0].find(L"unrecorded_deletion_refused"), std::wstring::npos);
  }
  EXPECT_EQ(plan.counts[static_cast<int>(KVO_Core::PlannedAction::DeleteTarget)], 0u);
  EXPECT_EQ(files_in(dst).size(), 10u);
  run(item(flags));
  EXPECT_EQ(log.count(LogLevel::Error, "unrecorded_deletion_refused"), 1u);
}

TEST_F(Guard, RefusedBatchAlsoKeepsTheQueuedFolders) {
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  for (int i = 0; i < 10; ++i) put(dst / ("t" + std::to_string(i)), "x", 0);
  fs::create_directories(dst / "emptied");
  KVO_Core::SyncState state(w(src), w(dst));
  state.deletions_only = true;
  auto const it = item(flags);
  KVO_Core::PassContext context(it, count, false, &state, L"", L"");
  KVO_Core::SyncDir job(context);
  state.defer(KVO_Core::PendingDirRemoval{w(dst / "emptied"), false});
  {
    KVO_Core::SyncReportGuard guard(&report);
    job();
  }
  EXPECT_TRUE(fs::exists(dst / "emptied"));
  EXPECT_EQ(files_in(dst).size(), 10u);
  EXPECT_TRUE(state.dir_removals.empty());
  EXPECT_TRUE(state.deletions.empty());
}

}  // namespace
