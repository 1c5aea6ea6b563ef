// Links synced as links: absolute links inside the tree arrive relative, links leaving the tree
// are made and counted, the decision table in both directions, conflicts, and what may stand at
// the place of a new link.
#include "tree_fixture.h"

namespace {

using namespace tree_test;
using Utilities::LogLevel;

// Sets the symlink mode to AsLink so that links are carried over as links rather than followed;
// two_way switches on twoWaySync, and every other flag keeps its default.
KVO_Core::SyncFlags as_link(bool two_way = false) {
  KVO_Core::SyncFlags flags;
  flags.symlinks = KVO_Core::SymlinkMode::AsLink;
  flags.twoWaySync = two_way;
  return flags;
}

// The link at src/a/in points absolutely at src/b/f.txt, and it must arrive as ../b/f.txt,
// relative to its own folder a. The link to /etc/hostname leaves the tree, so it is copied
// unchanged and counted in one warning that names it.
TEST_F(TreeItem, AbsoluteLinkInsideTreeArrivesRelative) {
  put(src / "b/f.txt", "f", 0);
  fs::create_directories(src / "a");
  fs::create_symlink(src / "b/f.txt", src / "a/in");
  fs::create_symlink("/etc/hostname", src / "out");
  LogLines lines;
  run(item(as_link()));
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(snapshot(dst), (Tree{{"a", "/"},
                                 {"a/in", "-> ../b/f.txt"},
                                 {"b", "/"},
                                 {"b/f.txt", "f"},
                                 {"out", "-> /etc/hostname"}}));
  // Reading through the relative link must reach dst's own copy of f.txt, not the source file.
  EXPECT_EQ(test_support::read_file(dst / "a/in"), "f");
  EXPECT_EQ(lines.count(LogLevel::Warning, "1 (" + (src / "out").string() + ")"), 1u);
  Tree const after = snapshot(dst);
  // A second pass over an unchanged source must leave the destination exactly as it was.
  run(item(as_link()));
  EXPECT_EQ(snapshot(dst), after);
}

// The user's file at l is replaced by the link and is not kept anywhere. The l.bak that already
// exists still holds "taken" afterwards, so it is not overwritten.
TEST_F(TreeItem, LinkOverAFileParksAndRemovesIt) {
  fs::create_symlink("elsewhere", src / "l");
  put(dst / "l", "a user's file", 0);
  put(dst / "l.bak", "taken", 0);
  run(item(as_link()));
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(snapshot(dst), (Tree{{"l", "-> elsewhere"}, {"l.bak", "taken"}}));
}

// With fatherSonPrinciple on, the replaced file is kept as the generation l.bak.1 instead of being
// removed.
TEST_F(TreeItem, LinkOverAFileWithGenerationsKeepsIt) {
  fs::create_symlink("elsewhere", src / "l");
  put(dst / "l", "old", 0);
  KVO_Core::SyncFlags flags = as_link();
  flags.fatherSonPrinciple = true;
  run(item(flags));
  EXPECT_EQ(snapshot(dst), (Tree{{"l", "-> elsewhere"}, {"l.bak.1", "old"}}));
}

// A folder standing at the link's name produces one error, and the folder and its contents stay
// untouched.
TEST_F(TreeItem, LinkOverAFolderIsRefused) {
  fs::create_symlink("elsewhere", src / "l");
  put(dst / "l/keep.txt", "keep", 0);
  run(item(as_link()));
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(snapshot(dst), (Tree{{"l", "/"}, {"l/keep.txt", "keep"}}));
}

// What stands under a link's staging name and no pass of ours noted is a user's, a link as well
// as a file: it stays, is never synced, and the link is staged under a free name instead.
TEST_F(TreeItem, UsersEntriesAtTheStagingNameStayAndAreNeverSynced) {
  fs::create_symlink("elsewhere", src / "l");
  fs::create_symlink("elsewhere", src / "m");
  // A source link that carries the staging suffix is never synced, so x.kvo-link does not appear
  // in the expected tree.
  fs::create_symlink("theirs", src / "x.kvo-link");
  put(dst / "l.kvo-link", "mine", 0);
  // The names m.kvo-link and m.1.kvo-link are both taken by user links, so the link for m has to
  // be staged under a further free name, and none of those staging names remain afterwards.
  fs::create_symlink("mine", dst / "m.kvo-link");
  fs::create_symlink("mine too", dst / "m.1.kvo-link");
  run(item(as_link()));
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(snapshot(dst), (Tree{{"l", "-> elsewhere"},
                                 {"l.kvo-link", "mine"},
                                 {"m", "-> elsewhere"},
                                 {"m.1.kvo-link", "-> mine too"},
                                 {"m.kvo-link", "-> mine"}}));
}

// Each case is one row of the two-way decision table. change runs between the two passes, and the
// two texts give what must stand at l on each side, either "-> target" or nothing.
struct TwoWayCase {
  char const* name;
  std::function<void(fs::path const& src, fs::path const& dst)> change;
  char const* src_link;  // nullptr: no link
  char const* dst_link;
};

std::vector<TwoWayCase> const TWO_WAY = {
    {"changed_in_source",
     [](auto s, auto) {
       // The entry is removed before it is recreated, because std::filesystem::create_symlink
       // fails on a name that already exists.
       fs::remove(s / "l");
       fs::create_symlink("new", s / "l");
     },
     "-> new", "-> new"},
    {"changed_in_target",
     [](auto, auto d) {
       fs::remove(d / "l");
       fs::create_symlink("new", d / "l");
     },
     "-> new", "-> new"},
    {"deleted_in_source", [](auto s, auto) { fs::remove(s / "l"); }, nullptr, nullptr},
    {"deleted_in_target", [](auto, auto d) { fs::remove(d / "l"); }, nullptr, nullptr},
    {"deleted_in_source_changed_in_target",
     [](auto s, auto d) {
       // The source deletes l and the target changes it, so the change wins and the new link is
       // carried back to the source.
       fs::remove(s / "l");
       fs::remove(d / "l");
       fs::create_symlink("new", d / "l");
     },
     "-> new", "-> new"},
    {"new_in_target", [](auto, auto d) { fs::create_symlink("t", d / "m"); }, "-> old", "-> old"},
};

class LinkTwoWay : public TreeItem, public testing::WithParamInterface<TwoWayCase> {};

// The first pass puts l -> old on both sides, which gives the second pass, run after the change, a
// remembered state to decide against.
TEST_P(LinkTwoWay, CarriedToTheOtherSide) {
  put(src / "keep.txt", "keep", 0);  // an empty root would look unmounted
  fs::create_symlink("old", src / "l");
  run(item(as_link(true)));
  // ASSERT stops this case before the change if the first pass failed to copy the link.
  ASSERT_EQ(fs::read_symlink(dst / "l"), "old");
  GetParam().change(src, dst);
  run(item(as_link(true)));
  for (auto const& e : report.errors) ADD_FAILURE() << Utilities::util::wstring_to_string(e);
  auto text = [](fs::path const& p) -> std::string {
    // symlink_status inspects the link itself without following it, so the dangling targets "old"
    // and "new" still count. A missing entry or a non-link gives "".
    return fs::is_symlink(fs::symlink_status(p)) ? "-> " + fs::read_symlink(p).string() : "";
  };
  EXPECT_EQ(text(src / "l"), GetParam().src_link ? GetParam().src_link : "");
  EXPECT_EQ(text(dst / "l"), GetParam().dst_link ? GetParam().dst_link : "");
  // Both trees must match afterwards, which also covers the link m that new_in_target creates.
  EXPECT_EQ(snapshot(src), snapshot(dst));
}

INSTANTIATE_TEST_SUITE_P(Tree, LinkTwoWay, testing::ValuesIn(TWO_WAY),
                         [](auto const& info) { return std::string(info.param.name); });

// With conflictCopies off, the conflict is reported as one error on every pass but logged only
// once across both passes, and the target's link "two" stays.
TEST_F(TreeItem, LinkConflictWithoutCopiesIsLoggedOnceReportedEveryPass) {
  fs::create_symlink("one", src / "l");
  fs::create_symlink("two", dst / "l");
  KVO_Core::SyncFlags flags = as_link(true);
  flags.conflictCopies = false;
  LogLines lines;
  run(item(flags));
  EXPECT_EQ(report.errors.size(), 1u);
  run(item(flags));
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(lines.count(LogLevel::Error, (dst / "l").string()), 1u);
  EXPECT_EQ(fs::read_symlink(dst / "l"), "two");
}

// With copies on, the source's link takes the name l, and the target's link "two" survives under
// exactly one other name in dst, with no error.
TEST_F(TreeItem, LinkConflictWithCopiesKeepsTheTargetLink) {
  fs::create_symlink("one", src / "l");
  fs::create_symlink("two", dst / "l");
  run(item(as_link(true)));
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(fs::read_symlink(dst / "l"), "one");
  std::size_t links = 0;
  for (auto const& entry : fs::directory_iterator(dst))
    if (entry.is_symlink() && fs::read_symlink(entry.path()) == "two") ++links;
  EXPECT_EQ(links, 1u);
}

}  // namespace
