// A one-way item onto a local folder compared by content: a target file that still shows what the
// service left there follows the source, one that another hand changed since is kept and counted
// as left out, unless copyWhenTargetNewer is set.
#include "core/run/LeftOut.h"
#include "tree_fixture.h"
#include "utilities/Translation.h"

namespace {

using namespace tree_test;

struct HandEdit {
  char const* name;
  bool copy_when_newer;
  std::function<void(fs::path const& src, fs::path const& dst)> change;
  std::string dst_after;
  std::uint64_t left_out;
};

TEST_F(TreeItem, AHandEditedBackupIsKeptAndARestoredSourceIsCopied) {
  HandEdit const cases[] = {
      {"target edited", false,
       [](fs::path const&, fs::path const& dst) { put(dst / "a.txt", "edited by hand", 500); },
       "edited by hand", 1},
      {"target edited and dated back", false,
       [](fs::path const&, fs::path const& dst) { put(dst / "a.txt", "edited by hand", -500); },
       "edited by hand", 1},
      {"target edited, copyWhenTargetNewer", true,
       [](fs::path const&, fs::path const& dst) { put(dst / "a.txt", "edited by hand", 500); },
       "original", 0},
      {"source restored with an old date", false,
       [](fs::path const& src, fs::path const&) { put(src / "a.txt", "restored", -500); },
       "restored", 0},
      {"source changed", false,
       [](fs::path const& src, fs::path const&) { put(src / "a.txt", "changed", 100); }, "changed",
       0},
  };
  for (HandEdit const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove_all(state_file.parent_path());
    put(src / "a.txt", "original", 0);
    KVO_Core::SyncFlags flags;
    flags.copyWhenTargetNewer = c.copy_when_newer;
    run(item(flags));
    ASSERT_EQ(test_support::read_file(dst / "a.txt"), "original");

    c.change(src, dst);
    // The pass after the change and one more: a kept target stays kept.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      KVO_Core::LeftOut left_out;
      {
        KVO_Core::LeftOutGuard const guard(&left_out);
        run(item(flags));
      }
      EXPECT_TRUE(report.errors.empty());
      EXPECT_EQ(test_support::read_file(dst / "a.txt"), c.dst_after);
      EXPECT_EQ(left_out.count, c.left_out);
      if (c.left_out > 0) {
        ASSERT_FALSE(left_out.listed.empty());
        EXPECT_EQ(left_out.listed.front(),
                  (KVO_Core::LeftOutEntry{w(src / "a.txt"), Utilities::translation::translate(
                                                                "left_out_target_newer")}));
      }
    }
  }
}

// A target file the item has no record of writing (it was there before the item's first pass): a
// newer one is kept and counted as left out, as a hand-edited copy is; an older one is replaced.
TEST_F(TreeItem, ANewerTargetTheItemNeverWroteIsKept) {
  struct Case {
    char const* name;
    double target_time;
    bool copy_when_newer;
    std::string dst_after;
    std::uint64_t left_out;
  };
  Case const cases[] = {
      {"newer target", 500, false, "newer-target-never-copied", 1},
      {"newer target, copyWhenTargetNewer", 500, true, "other", 0},
      {"older target", -500, false, "other", 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove_all(state_file.parent_path());
    put(src / "g.txt", "other", 0);
    put(dst / "g.txt", "newer-target-never-copied", c.target_time);
    KVO_Core::SyncFlags flags;
    flags.copyWhenTargetNewer = c.copy_when_newer;
    KVO_Core::LeftOut left_out;
    {
      KVO_Core::LeftOutGuard const guard(&left_out);
      run(item(flags));
    }
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(test_support::read_file(dst / "g.txt"), c.dst_after);
    EXPECT_EQ(left_out.count, c.left_out);
  }
}

}  // namespace
