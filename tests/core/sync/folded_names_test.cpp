// Source names that a target folding letter case takes for one entry: the first in byte order is
// copied, the others are left out and counted, in every pass, so that neither overwrites the other.
#include "core/run/LeftOut.h"
#include "support/scoped_mount.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;

TEST_F(TreeItem, NamesThatFoldTogetherOnTheTargetAreCopiedOnce) {
  test_support::ScopedFuseFat card(dst);
  if (!card.error().empty()) GTEST_SKIP() << card.error();
  put(src / "README.txt", "upper", 0);
  put(src / "Readme.txt", "mixed", 0);
  put(src / "sub/Notes.txt", "upper notes", 0);
  put(src / "sub/notes.txt", "lower notes", 0);
  struct Case {
    char const* name;
    KVO_Core::SyncItemType type;
    bool two_way;
  };
  for (Case const& c : {Case{"folder item", KVO_Core::SyncItemType::Directory, false},
                        Case{"tree item", KVO_Core::SyncItemType::Tree, false},
                        Case{"two-way tree item", KVO_Core::SyncItemType::Tree, true}}) {
    SCOPED_TRACE(c.name);
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = c.two_way;
    KVO_Core::SyncItem const it(Utilities::util::string_to_wstring(c.name), c.type, w(src), w(dst),
                                L"", KVO_Core::Exclusions{}, flags, {});
    bool const tree = c.type == KVO_Core::SyncItemType::Tree;
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      KVO_Core::LeftOut left_out;
      {
        KVO_Core::LeftOutGuard const guard(&left_out);
        run(it);
      }
      EXPECT_EQ(report.errors, std::vector<std::wstring>{});
      EXPECT_EQ(test_support::read_file(dst / "README.txt"), "upper");
      EXPECT_EQ(test_support::read_file(dst / "Readme.txt"), "upper");
      if (tree) {
        EXPECT_EQ(test_support::read_file(dst / "sub/notes.txt"), "upper notes");
      }
      std::set<std::wstring> paths;
      for (KVO_Core::LeftOutEntry const& entry : left_out.listed) paths.insert(entry.path);
      std::set<std::wstring> expected{w(src / "Readme.txt")};
      if (tree) expected.insert(w(src / "sub/notes.txt"));
      EXPECT_EQ(paths, expected);
      EXPECT_EQ(left_out.count, paths.size());
      EXPECT_EQ(snapshot(src), (Tree{{"README.txt", "upper"},
                                     {"Readme.txt", "mixed"},
                                     {"sub", "/"},
                                     {"sub/Notes.txt", "upper notes"},
                                     {"sub/notes.txt", "lower notes"}}));
    }
    fs::remove_all(state_file.parent_path());
  }
}

}  // namespace

// A source file or folder renamed in letter case only: the target still holds it under its old
// name, which is not an entry only the target has. Neither a mirror nor a two-way item deletes it
// there, and a two-way item does not take the source's file for one deleted on the target.
TEST_F(TreeItem, ACaseOnlyRenameOnAFoldingTargetDeletesNothing) {
  test_support::ScopedFuseFat card(dst);
  if (!card.error().empty()) GTEST_SKIP() << card.error();
  for (bool const two_way : {false, true}) {
    SCOPED_TRACE(two_way ? "two-way" : "mirror");
    fs::remove_all(src);
    fs::remove_all(state_file.parent_path());
    for (auto const& entry : fs::directory_iterator(dst)) fs::remove_all(entry.path());
    put(src / "Report.txt", "report", 0);
    put(src / "Docs/a.txt", "alpha", 0);
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = two_way;
    flags.syncDeletions = true;
    KVO_Core::SyncItem const it(two_way ? L"case two-way" : L"case mirror",
                                KVO_Core::SyncItemType::Tree, w(src), w(dst), L"",
                                KVO_Core::Exclusions{}, flags, {});
    run(it);
    ASSERT_EQ(test_support::read_file(dst / "Report.txt"), "report");
    fs::rename(src / "Report.txt", src / "REPORT.txt");
    fs::rename(src / "Docs", src / "DOCS");
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      run(it);
      EXPECT_EQ(report.errors, std::vector<std::wstring>{});
      EXPECT_EQ(report.done.deleted, 0u);
      EXPECT_EQ(snapshot(src),
                (Tree{{"REPORT.txt", "report"}, {"DOCS", "/"}, {"DOCS/a.txt", "alpha"}}));
      EXPECT_EQ(test_support::read_file(dst / "report.txt"), "report");
      EXPECT_EQ(test_support::read_file(dst / "docs/a.txt"), "alpha");
    }
  }
}
