// Links inside a directory item in link mode travel as links, and a second pass leaves them; a
// link only in the target is planned like the step a pass would take for it.
#include <gtest/gtest.h>

#include "core/sync/decide/SyncPlan.h"
#include "dirs_fixture.h"

namespace {

using namespace dirs_test;

TEST_F(DirItem, LinksOfTheLevelArriveAsLinksInLinkMode) {
  test_support::write_file(src / "a.txt", "a");
  fs::create_directory_symlink("sub", src / "to-sub");
  fs::create_symlink("a.txt", src / "to-a");
  KVO_Core::SyncFlags flags;
  flags.symlinks = KVO_Core::SymlinkMode::AsLink;
  auto const it = item(flags);

  run(it);
  EXPECT_EQ(test_support::read_file(dst / "a.txt"), "a");
  ASSERT_TRUE(fs::is_symlink(dst / "to-a"));
  EXPECT_EQ(fs::read_symlink(dst / "to-a"), "a.txt");
  ASSERT_TRUE(fs::is_symlink(dst / "to-sub"));
  EXPECT_EQ(fs::read_symlink(dst / "to-sub"), "sub");

  auto const before = fs::symlink_status(dst / "to-a");
  run(it);
  EXPECT_TRUE(fs::is_symlink(dst / "to-a"));
  EXPECT_EQ(fs::symlink_status(dst / "to-a").type(), before.type());
  EXPECT_TRUE(report.errors.empty());
}

// A link under a staging name is left by an interrupted placement, not made by the user: the
// level passes it over in every link mode, as the tree walk does.
TEST_F(DirItem, StagingLinksAreNeverSynced) {
  for (auto const mode : {KVO_Core::SymlinkMode::AsLink, KVO_Core::SymlinkMode::FileContent}) {
    SCOPED_TRACE(static_cast<int>(mode));
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    test_support::write_file(src / "a.txt", "a");
    fs::create_symlink("a.txt", src / "to-a");
    fs::create_symlink("a.txt", src / "to-a.kvo-link");
    KVO_Core::SyncFlags flags;
    flags.symlinks = mode;
    run(item(flags));
    EXPECT_TRUE(fs::exists(fs::symlink_status(dst / "to-a")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "to-a.kvo-link")));
    EXPECT_TRUE(report.errors.empty());
  }
}

TEST_F(DirItem, APreviewOfLinksWritesNothing) {
  fs::create_symlink("elsewhere", src / "link");
  KVO_Core::SyncFlags flags;
  flags.symlinks = KVO_Core::SymlinkMode::AsLink;
  run(item(flags), KVO_Core::SyncType::Preview);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link")));
}

TEST_F(DirItem, APreviewPlansTheStepForATargetOnlyLink) {
  using KVO_Core::PlannedAction;
  struct Row {
    char const* name;
    bool two_way;
    bool deletions;
    std::vector<PlannedAction> planned;
  };
  std::vector<Row> const rows = {{"mirror", false, true, {PlannedAction::DeleteTarget}},
                                 {"two-way", true, false, {PlannedAction::CopyToSource}},
                                 {"one-way", false, false, {}}};
  fs::create_symlink("elsewhere", dst / "extra");
  for (Row const& row : rows) {
    SCOPED_TRACE(row.name);
    KVO_Core::SyncFlags flags;
    flags.symlinks = KVO_Core::SymlinkMode::AsLink;
    flags.twoWaySync = row.two_way;
    flags.syncDeletions = row.deletions;
    KVO_Core::SyncPlan plan;
    {
      KVO_Core::SyncPlanGuard const planning(&plan);
      run(item(flags), KVO_Core::SyncType::Preview);
    }
    std::vector<PlannedAction> planned;
    for (auto const& step : plan.steps) {
      EXPECT_TRUE(step.link);
      EXPECT_EQ(fs::path(step.target).filename(), "extra");
      planned.push_back(step.action);
    }
    EXPECT_EQ(planned, row.planned);
    EXPECT_TRUE(fs::is_symlink(dst / "extra"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(src / "extra")));
  }
}

}  // namespace
