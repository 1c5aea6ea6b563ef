// A folder pair's listings are taken once and read by all its visits; where the pass itself
// renamed a file in a target folder whose listing is still to be read, that visit lists it anew
// and does not take the old name for a file only the target has.
#include "tree_fixture.h"

namespace {

using namespace tree_test;
using Utilities::LogLevel;

TEST_F(TreeItem, ARenameInTheTargetIsNotMetAgainAsATargetOnlyFile) {
  struct Case {
    char const* name;
    char const* to;
  } const cases[] = {{"renamed in its folder", "a/y.txt"},
                     {"moved into a subfolder", "a/sub/x.txt"},
                     {"moved out to the root", "x.txt"}};
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove(state_file);
    fill(src, {{"a/x.txt", "the one with this size"}, {"a/sub/keep.txt", "k"}, {"top.txt", "t"}});
    ASSERT_TRUE(run(item(flags)).ran);
    ASSERT_EQ(snapshot(dst), snapshot(src));
    fs::rename(src / "a" / "x.txt", src / c.to);

    engine_test::LogLines log;
    ASSERT_TRUE(run(item(flags)).ran);
    EXPECT_EQ(snapshot(dst), snapshot(src));
    EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_target"), 1u);
    // No look for the old name on either side: the visit knew it was gone.
    std::string const old_name = (dst / "a" / "x.txt").string();
    EXPECT_EQ(log.count(LogLevel::Info, old_name), 1u) << "only the rename names it";
    EXPECT_TRUE(report.errors.empty());
  }
}

}  // namespace
