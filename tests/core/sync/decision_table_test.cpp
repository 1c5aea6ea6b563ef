// The per-file decision, table-driven: real file pairs (and remembered states) run as dry-run
// file jobs with a plan; each row names the one step that must be planned, or none.
#include <functional>
#include <optional>

#include "base_probe.h"
#include "core/run/SyncReport.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/SyncFile.h"
#include "engine_fixture.h"

namespace {

using namespace engine_test;
using KVO_Core::CompareItem;
using KVO_Core::CompareItems;
using KVO_Core::PlannedAction;
using KVO_Core::SyncFlags;

// A large file is given by its size: every test process registers the rows, and copies of a
// megabyte per row made each start several times slower.
struct Side {
  // One side of the pair: its content and the modification time, in seconds, that put gives it.
  std::string content;
  double seconds;
  // The rows with maxFileMB = 1 show the limit is inclusive. 1048576 bytes is copied, while
  // 1048577 is left out.
  std::size_t x_bytes = 0;  // that many 'x' instead of `content`
  std::string text() const { return x_bytes ? std::string(x_bytes, 'x') : content; }
};

// A remembered pair's size and both times. The test turns it into the single FileState entry of
// the item's state.
struct Base {
  std::uint64_t size;
  double source_seconds;
  double target_seconds;
};

// An absent source or target means that file does not exist. An absent base means no remembered
// pair. An absent expected step means nothing may be planned and the count stays 0.
struct Row {
  char const* name;
  std::function<void(SyncFlags&, CompareItems&)> setup;
  std::optional<Side> source;
  std::optional<Side> target;
  std::optional<Base> base;
  std::optional<PlannedAction> expected;
};

void two_way_row(SyncFlags& f, CompareItems&) { f.twoWaySync = true; }
void plain_row(SyncFlags&, CompareItems&) {}
// Returns a setup that replaces the compare items with `items`, captured by value. It then applies
// `more` to the flags when `more` is given.
std::function<void(SyncFlags&, CompareItems&)> compare(std::set<CompareItem> items,
                                                       std::function<void(SyncFlags&)> more = {}) {
  return [=](SyncFlags& f, CompareItems& c) {
    c.items = items;
    if (more) more(f);
  };
}

// The rows place the time tolerance's edge at two seconds. Times 0 and 2 count as equal, while
// 2.000001 against 0 makes the source newer.
Side const ABC{"abc", 0};

// clang-format off
std::vector<Row> const ROWS = {
    // One-way items.
    {"new source is copied", plain_row, ABC, {}, {}, PlannedAction::CopyToTarget},
    {"target-only file stays", plain_row, {}, ABC, {}, {}},
    {"target-only file goes with syncDeletions",
     [](SyncFlags& f, CompareItems&) { f.syncDeletions = true; },
     {},
     ABC,
     {},
     PlannedAction::DeleteTarget},
    {"moving item keeps what it moved to the target",
     [](SyncFlags& f, CompareItems&) {
       // With delAftercopy as well, a file found only in the target is kept even though
       // syncDeletions is set.
       f.syncDeletions = true;
       f.delAftercopy = true;
     },
     {},
     ABC,
     {},
     {}},
    {"equal content is left", plain_row, ABC, ABC, {}, {}},
    {"newer target is overwritten under the content test",
     plain_row,
     ABC,
     Side{"abd", 100},
     {},
     PlannedAction::CopyToTarget},
    {"newer target is kept under the time test",
     compare({CompareItem::Time}),
     ABC,
     Side{"abd", 100},
     {},
     {}},
    {"newer target is overwritten with copyWhenTargetNewer",
     compare({CompareItem::Time}, [](SyncFlags& f) { f.copyWhenTargetNewer = true; }),
     ABC,
     Side{"abd", 100},
     {},
     PlannedAction::CopyToTarget},
    {"moving item moves a new source",
     [](SyncFlags& f, CompareItems&) { f.delAftercopy = true; },
     ABC,
     {},
     {},
     PlannedAction::MoveToTarget},
    {"moving item finishes a move when the target holds the content",
     [](SyncFlags& f, CompareItems&) { f.delAftercopy = true; },
     ABC,
     ABC,
     {},
     PlannedAction::DeleteSource},
    {"moving item keeps its source when only size and time agree",
     compare({CompareItem::Size, CompareItem::Time}, [](SyncFlags& f) { f.delAftercopy = true; }),
     ABC,
     Side{"abd", 0},
     {},
     {}},
    {"moving item finishes a move by size and time when the content agrees",
     compare({CompareItem::Size, CompareItem::Time}, [](SyncFlags& f) { f.delAftercopy = true; }),
     ABC,
     ABC,
     {},
     PlannedAction::DeleteSource},
    {"larger source under the size test",
     compare({CompareItem::Size}),
     Side{"abcd", 0},
     ABC,
     {},
     PlannedAction::CopyToTarget},
    // Times within the tolerance say nothing of which side changed: the source is the authority.
    {"larger target at the same time is overwritten under the size test",
     compare({CompareItem::Size}),
     ABC,
     Side{"abcd", 0},
     {},
     PlannedAction::CopyToTarget},
    {"larger target within the tolerance is overwritten under size and time",
     compare({CompareItem::Size, CompareItem::Time}),
     Side{"v2\n", 0.5},
     Side{"alpha\n", 0},
     {},
     PlannedAction::CopyToTarget},
    {"larger target newer beyond the tolerance is kept under size and time",
     compare({CompareItem::Size, CompareItem::Time}),
     ABC,
     Side{"abcd", 100},
     {},
     {}},
    {"larger target older beyond the tolerance is kept under the size test",
     compare({CompareItem::Size}),
     Side{"abc", 100},
     Side{"abcd", 0},
     {},
     {}},
    {"empty source is not copied", plain_row, Side{"", 0}, {}, {}, {}},
    {"empty source is copied with syncEmptyFiles",
     [](SyncFlags& f, CompareItems&) { f.syncEmptyFiles = true; },
     Side{"", 0},
     {},
     {},
     PlannedAction::CopyToTarget},
    {"times within the tolerance are equal",
     compare({CompareItem::Time}),
     ABC,
     Side{"abd", 2},
     {},
     {}},
    {"a source newer beyond the tolerance is copied",
     compare({CompareItem::Time}),
     Side{"abc", 2.000001},
     Side{"abd", 0},
     {},
     PlannedAction::CopyToTarget},
    {"same content with only a newer target time is restamped, not planned",
     compare({CompareItem::Time}),
     ABC,
     Side{"abc", 100},
     {},
     {}},
    {"a source above the size limit is left out",
     [](SyncFlags& f, CompareItems&) { f.maxFileMB = 1; },
     Side{"", 0, 1048577},
     {},
     {},
     {}},
    {"a source at the size limit is copied",
     [](SyncFlags& f, CompareItems&) { f.maxFileMB = 1; },
     Side{"", 0, 1048576},
     {},
     {},
     PlannedAction::CopyToTarget},
    // Two-way items without a remembered pair.
    {"two-way target-only file is copied back", two_way_row, {}, ABC, {}, PlannedAction::CopyToSource},
    {"two-way target-only file is copied back also with syncDeletions",
     [](SyncFlags& f, CompareItems&) {
       // Without a remembered pair, a target-only file is never taken for a source deletion, so
       // syncDeletions still copies it back.
       f.twoWaySync = true;
       f.syncDeletions = true;
     },
     {},
     ABC,
     {},
     PlannedAction::CopyToSource},
    // Which one is newer tells nothing of which one the person wants.
    {"two-way newer target differing: both kept, the newer under the name",
     compare({CompareItem::Time}, [](SyncFlags& f) { f.twoWaySync = true; }),
     ABC,
     Side{"abd", 100},
     {},
     PlannedAction::ConflictTargetWins},
    {"two-way newer source differing: both kept, the newer under the name",
     two_way_row,
     Side{"abd", 100},
     ABC,
     {},
     PlannedAction::ConflictSourceWins},
    {"two-way newer target with equal bytes makes the pair",
     compare({CompareItem::Size, CompareItem::Time}, [](SyncFlags& f) { f.twoWaySync = true; }),
     ABC,
     Side{"abc", 100},
     {},
     {}},
    {"two-way content conflict gets a conflict copy",
     two_way_row,
     ABC,
     Side{"abd", 1},
     {},
     PlannedAction::ConflictSourceWins},
    {"two-way content conflict without conflict copies is left",
     [](SyncFlags& f, CompareItems&) {
       // Without conflict copies, a two-way pair whose contents differ gets no step.
       f.twoWaySync = true;
       f.conflictCopies = false;
     },
     ABC,
     Side{"abd", 1},
     {},
     {}},
    {"two-way new source is copied", two_way_row, ABC, {}, {}, PlannedAction::CopyToTarget},
    {"two-way sizes differ within the tolerance: a conflict, both kept",
     compare({CompareItem::Size, CompareItem::Time}, [](SyncFlags& f) { f.twoWaySync = true; }),
     Side{"v2\n", 0.5},
     Side{"alpha\n", 0},
     {},
     PlannedAction::ConflictSourceWins},
    {"two-way sizes differ within the tolerance without conflict copies: left",
     compare({CompareItem::Size, CompareItem::Time},
             [](SyncFlags& f) {
               // Under size and time, sizes that differ with times inside the tolerance are also a
               // conflict, and without conflict copies they too are left alone.
               f.twoWaySync = true;
               f.conflictCopies = false;
             }),
     Side{"v2\n", 0.5},
     Side{"alpha\n", 0},
     {},
     {}},
    {"two-way larger target beyond the tolerance under the size test: both kept",
     compare({CompareItem::Size}, [](SyncFlags& f) { f.twoWaySync = true; }),
     Side{"abc", 100},
     Side{"abcd", 0},
     {},
     PlannedAction::ConflictSourceWins},
    // Two-way items with a remembered pair.
    {"two-way target changed since the pair is copied back",
     compare({CompareItem::Time}, [](SyncFlags& f) { f.twoWaySync = true; }),
     ABC,
     Side{"abd", 100},
     Base{3, 0, 0},
     PlannedAction::CopyToSource},
    {"two-way ignores copyWhenTargetNewer",
     compare({CompareItem::Time},
             [](SyncFlags& f) {
               // Even with copyWhenTargetNewer set, the remembered pair decides the two-way case,
               // so the changed target is copied back.
               f.twoWaySync = true;
               f.copyWhenTargetNewer = true;
             }),
     ABC,
     Side{"abd", 100},
     Base{3, 0, 0},
     PlannedAction::CopyToSource},
    {"two-way larger target changed since the pair under the size test is copied back",
     compare({CompareItem::Size}, [](SyncFlags& f) { f.twoWaySync = true; }),
     Side{"abc", 100},
     Side{"abcd", 0},
     Base{3, 100, 50},
     PlannedAction::CopyToSource},
    {"source deleted, target unchanged",
     two_way_row,
     {},
     ABC,
     Base{3, 0, 0},
     PlannedAction::DeleteTarget},
    {"target deleted, source unchanged",
     two_way_row,
     ABC,
     {},
     Base{3, 0, 0},
     PlannedAction::DeleteSource},
    {"source deleted, target changed: restored to the source",
     two_way_row,
     {},
     Side{"abcd", 50},
     Base{3, 0, 0},
     PlannedAction::CopyToSource},
    {"target deleted, source changed: restored to the target",
     two_way_row,
     Side{"abcd", 50},
     {},
     Base{3, 0, 0},
     PlannedAction::CopyToTarget},
    {"source changed, target unchanged though newer", two_way_row, Side{"abd", 50}, Side{"abc", 100},
     Base{3, 0, 100}, PlannedAction::CopyToTarget},
    {"target changed, source unchanged", two_way_row, ABC, Side{"abcd", 50}, Base{3, 0, 0},
     PlannedAction::CopyToSource},
    {"both changed, the newer target wins the conflict", two_way_row, Side{"abcd", 50},
     Side{"abcde", 80}, Base{3, 0, 0}, PlannedAction::ConflictTargetWins},
    {"both unchanged", two_way_row, ABC, ABC, Base{3, 0, 0}, {}},
    {"a one-way item never compares against its remembered pair",
     [](SyncFlags& f, CompareItems&) {
       // trackMoves and syncDeletions on a one-way item make the remembered pair irrelevant. The
       // target-only file goes as it would without any state.
       f.trackMoves = true;
       f.syncDeletions = true;
     },
     {},
     ABC,
     Base{3, 0, 0},
     PlannedAction::DeleteTarget},
};
// clang-format on

class DecisionTable : public testing::TestWithParam<Row> {};

TEST_P(DecisionTable, PlansTheRowsStep) {
  Row const& row = GetParam();
  test_support::TempDir dir;
  fs::path const source = dir / "src/a.txt";
  fs::path const target = dir / "dst/a.txt";
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "dst");
  // Only the sides the row names are created, so a missing side really is missing on disk.
  if (row.source) put(source, row.source->text(), row.source->seconds);
  if (row.target) put(target, row.target->text(), row.target->seconds);
  SyncFlags flags;
  CompareItems items;
  row.setup(flags, items);
  auto const item = make_item(KVO_Core::SyncItemType::File, source, target, flags, items);

  // The state starts empty. With a base it holds one entry keyed "a.txt", which is the key a File
  // item's source gets: state_key of a root path yields its last name, as "/a/b" gives "b".
  KVO_Core::SyncState state(w(source), w(target));
  if (row.base)
    state = KVO_Core::SyncState(
        w(source), w(target),
        {{L"a.txt", KVO_Core::FileState{row.base->size, at(row.base->source_seconds),
                                        at(row.base->target_seconds), std::nullopt}}});
  // Taken before the job, so the entry count can be compared afterwards.
  KVO_Core::SyncState const before = state;

  Running running;
  KVO_Core::SyncPlan plan;
  std::uint64_t count = 0;
  {
    // The inner braces end the plan guard and the context before any expectation reads the plan.
    KVO_Core::SyncPlanGuard guard(&plan);
    // The true makes this a dry run: steps go to the plan, and neither the files nor the state may
    // change.
    KVO_Core::PassContext context(item, count, true, &state, L"", L"");
    KVO_Core::SyncFile(context, context.item)();
  }

  if (row.expected) {
    // A planned row has exactly one step, naming the row's own source and target, and it counts as
    // one file.
    ASSERT_EQ(plan.steps.size(), 1u) << row.name;
    EXPECT_EQ(plan.steps[0].action, *row.expected) << row.name;
    EXPECT_EQ(plan.steps[0].source, w(source));
    EXPECT_EQ(plan.steps[0].target, w(target));
    EXPECT_EQ(count, 1u);
  } else {
    // The message prints the unexpected action as its integer value, or -1 when the plan is empty.
    EXPECT_TRUE(plan.steps.empty())
        << row.name << ": planned "
        << (plan.steps.empty() ? -1 : static_cast<int>(plan.steps[0].action));
    EXPECT_EQ(count, 0u);
  }
  // A dry run changes nothing: neither the files nor the state.
  EXPECT_EQ(state.entries.size(), before.entries.size());
  // Even rows that would restamp times or form a pair leave the state unmarked in a dry run.
  EXPECT_FALSE(state.changed);
  if (row.source) {
    // Times are compared exactly, so a restamp that a dry run should not make is caught here.
    EXPECT_EQ(fs::last_write_time(source), at(row.source->seconds));
  }
  if (row.target) {
    EXPECT_EQ(fs::last_write_time(target), at(row.target->seconds));
  }
  // No side may appear or vanish: a planned copy or delete stays only in the plan.
  EXPECT_EQ(fs::exists(source), row.source.has_value());
  EXPECT_EQ(fs::exists(target), row.target.has_value());
}

// Test names may hold only letters, digits and underscores, so every other character becomes '_'.
// For example, "new source is copied" becomes "new_source_is_copied".
std::string row_name(testing::TestParamInfo<Row> const& info) {
  std::string name;
  for (char c : std::string(info.param.name))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, testing::ValuesIn(ROWS), row_name);

// The source is 5 bytes and unchanged against the remembered pair of size 5 at times 0. The target
// has grown to 7 bytes at time 100. The step copies the target back, so its bytes and the plan's
// total are both 7, not 5.
TEST(DecisionPlan, StepBytesAreTheSizeOfTheFileThatWouldMove) {
  test_support::TempDir dir;
  put(dir / "src/a.txt", "12345", 0);
  put(dir / "dst/a.txt", "1234567", 100);
  SyncFlags flags;
  flags.twoWaySync = true;
  CompareItems items;
  items.items = {CompareItem::Time};
  auto const item =
      make_item(KVO_Core::SyncItemType::File, dir / "src/a.txt", dir / "dst/a.txt", flags, items);
  // Remembered as it was before the target changed.
  KVO_Core::SyncState state(w(dir / "src/a.txt"), w(dir / "dst/a.txt"),
                            {{L"a.txt", KVO_Core::FileState{5, at(0), at(0), std::nullopt}}});
  Running running;
  KVO_Core::SyncPlan plan;
  std::uint64_t count = 0;
  KVO_Core::SyncPlanGuard guard(&plan);
  KVO_Core::PassContext context(item, count, true, &state, L"", L"");
  KVO_Core::SyncFile(context, context.item)();
  ASSERT_EQ(plan.steps.size(), 1u);
  EXPECT_EQ(plan.steps[0].action, PlannedAction::CopyToSource);
  EXPECT_EQ(plan.steps[0].bytes, 7u);
  EXPECT_EQ(plan.bytes, 7u);
}

TEST(EngineBase, NamesThatAreNotUtf8AreSkippedWithAHint) {
  KVO_Core::SyncReport report;
  KVO_Core::SyncReportGuard guard(&report);
  // A well-formed two-byte sequence passes. A lone high byte, an overlong encoding and an encoded
  // surrogate are each skipped.
  EXPECT_FALSE(BaseProbe::skip_undecodable("caf\xC3\xA9", L"/d"));
  EXPECT_TRUE(BaseProbe::skip_undecodable("caf\xE9", L"/d"));
  EXPECT_TRUE(BaseProbe::skip_undecodable("\xC0\xAF", L"/e"));      // overlong "/"
  EXPECT_TRUE(BaseProbe::skip_undecodable("\xED\xA0\x80", L"/e"));  // a surrogate
  // All three skips share one hint: a count of 3, with the first skipped folder, "/d", kept as its
  // example.
  ASSERT_EQ(report.hints.count("undecodable_name_skipped"), 1u);
  EXPECT_EQ(report.hints["undecodable_name_skipped"].count, 3u);
  EXPECT_EQ(report.hints["undecodable_name_skipped"].example, L"/d");
}

TEST(EngineBase, StateKeysAreRelativeToTheSourceRoot) {
  std::uint64_t count = 0;
  auto const item = make_item(KVO_Core::SyncItemType::Tree, "/a/b", "/t", {});
  BaseProbe job(item, count, true, nullptr, L"", L"");
  EXPECT_EQ(job.state_key(L"/a/b/c/d.txt"), L"c/d.txt");
  // "/a/bc" shares a string prefix with the root "/a/b" but not a whole component, so it gets no
  // relative key. The path is kept with only its leading slash dropped.
  EXPECT_EQ(job.state_key(L"/a/bc/x"), L"a/bc/x");
  EXPECT_EQ(job.state_key(L"/a/b"), L"b");
  // A backslash is a character of the name, never a separator.
  EXPECT_EQ(job.state_key(L"/a/b/c\\d"), L"c\\d");
  EXPECT_EQ(job.state_key(L"/a/b\\c"), L"a/b\\c");
  // A source root given with a trailing slash still yields a key without a leading slash.
  BaseProbe slash(item, count, true, nullptr, L"/a/b/", L"/t");
  EXPECT_EQ(slash.state_key(L"/a/b/x"), L"x");
}

TEST(DecisionPlan, DryRunWithoutPlanOnlyCounts) {
  test_support::TempDir dir;
  put(dir / "src/a.txt", "abc", 0);
  fs::create_directories(dir / "dst");
  auto const item = make_item(KVO_Core::SyncItemType::Directory, dir / "src", dir / "dst", {});
  Running running;
  std::uint64_t count = 0;
  // With no plan guard in force, a dry run only counts the file it would copy and creates nothing.
  BaseProbe parent(item, count, true, nullptr, L"", L"");
  parent.sync_file(w(dir / "src/a.txt"), w(dir / "dst/a.txt"), L"");
  EXPECT_EQ(count, 1u);
  EXPECT_FALSE(fs::exists(dir / "dst/a.txt"));
}

}  // namespace
