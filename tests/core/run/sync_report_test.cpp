// What a copy reported on a worker thread joins the item's report as if it had been reported
// there at its publication.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/run/SyncReport.h"

namespace {

using KVO_Core::SyncReport;
namespace fsu = Utilities::FilesystemUtil;

// One case: walk runs on the item's report, worker runs on a separate report, then the worker's
// report is merged in. The expected line count, abandonment and shortage count are checked on the
// result.
struct TakeCase {
  char const* name;
  std::function<void(SyncReport&)> walk;    // reported by the item's thread first
  std::function<void(SyncReport&)> worker;  // then by the copy on its worker
  std::size_t lines;
  bool abandoned;
  std::uint64_t shortages;
};

class ReportTaken : public testing::TestWithParam<TakeCase> {};

// The merged report must match a single report that got both sets of calls in the same order.
TEST_P(ReportTaken, ReadsAsIfReportedOnTheItemsThread) {
  TakeCase const& c = GetParam();
  SyncReport walk;
  SyncReport worker;
  c.walk(walk);
  c.worker(worker);
  // Merges the worker's report into the walk's report, after everything the walk reported.
  walk.take(worker);
  EXPECT_EQ(walk.errors.size(), c.lines);
  EXPECT_EQ(walk.abandoned, c.abandoned);
  EXPECT_EQ(walk.shortage_count, c.shortages);

  // The same calls made on one report give the same report.
  SyncReport alone;
  c.walk(alone);
  c.worker(alone);
  EXPECT_EQ(walk.errors, alone.errors);
  EXPECT_EQ(walk.shortage_bytes, alone.shortage_bytes);
  EXPECT_EQ(walk.shortage_line, alone.shortage_line);
  EXPECT_EQ(walk.abandoned_line, alone.abandoned_line);
}

// A worker that reports nothing, so the merge must leave the walk's report unchanged.
auto const nothing = [](SyncReport&) {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportTaken,
    testing::Values(
        TakeCase{"lines_follow_in_order", [](SyncReport& r) { r.error(L"walk"); },
                 [](SyncReport& r) {
                   r.error(L"first");
                   r.error(L"second");
                 },
                 3, false, 0},
        TakeCase{"a_worker_gives_the_run_up", [](SyncReport& r) { r.error(L"walk"); },
                 [](SyncReport& r) {
                   r.error(L"before");
                   // The three expected lines are "walk", "before" and one line for giving the run
                   // up.
                   r.abandon(L"server gone");
                 },
                 3, true, 0},
        TakeCase{"a_run_given_up_is_not_given_up_again", [](SyncReport& r) { r.abandon(L"first"); },
                 [](SyncReport& r) {
                   // A second abandonment adds no line. The two expected lines are the first
                   // abandonment and "after".
                   r.abandon(L"second");
                   r.error(L"after");
                 },
                 2, true, 0},
        TakeCase{"shortages_share_one_line",
                 [](SyncReport& r) { r.shortage(L"/a", 3000000, 1000, fsu::disk_full); },
                 [](SyncReport& r) {
                   r.error(L"between");
                   // Three shortages, one from the walk and two from the worker, are counted three
                   // times but share one line. With "between" that gives two lines.
                   r.shortage(L"/b", 2000000, 1000, fsu::disk_full);
                   r.shortage(L"/c", 1000000, 1000, fsu::disk_full);
                 },
                 2, false, 3},
        TakeCase{"a_first_shortage_on_a_worker", [](SyncReport& r) { r.error(L"walk"); },
                 [](SyncReport& r) { r.shortage(L"/b", 2000000, 1000, fsu::disk_full); }, 2, false,
                 1},
        TakeCase{"lines_past_the_cap_are_dropped",
                 [](SyncReport& r) {
                   // 99 walk lines plus three from the worker make 102 calls, but the case expects
                   // 101 lines, so the lines past the cap are dropped.
                   for (int i = 0; i < 99; ++i) r.error(L"walk");
                 },
                 [](SyncReport& r) {
                   r.error(L"100th");
                   r.error(L"101st");
                   r.error(L"102nd");
                 },
                 101, false, 0},
        TakeCase{"nothing_reported_changes_nothing", [](SyncReport& r) { r.error(L"walk"); },
                 nothing, 1, false, 0}),
    [](testing::TestParamInfo<TakeCase> const& info) { return std::string(info.param.name); });

// Hint counts add up across the merge, the walk's example is kept over the worker's, and
// copied_bytes goes from 0 to 12.
TEST(ReportTaken, HintsAddUpAndKeepTheFirstExample) {
  SyncReport walk;
  SyncReport worker;
  walk.hint("name_skipped", L"/first");
  worker.hint("name_skipped", L"/second");
  worker.hint("other_hint", L"/other");
  worker.copied_bytes = 12;
  walk.take(worker);
  EXPECT_EQ(walk.hints.at("name_skipped").count, 2u);
  EXPECT_EQ(walk.hints.at("name_skipped").example, L"/first");
  EXPECT_EQ(walk.hints.at("other_hint").count, 1u);
  EXPECT_EQ(walk.hints.at("other_hint").example, L"/other");
  EXPECT_EQ(walk.copied_bytes, 12u);
}

}  // namespace
