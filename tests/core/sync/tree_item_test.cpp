// Tree items end to end: a first pass puts both sides in step, a change is made, the next pass
// must give the expected trees on both sides, and one more pass must change nothing.
#include <sys/resource.h>

#include <functional>

#include "support/scoped_mount.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;

// One end-to-end case for TreeScenario: item settings, the starting tree, a change made between
// passes, and the trees expected on both sides.
struct Scenario {
  char const* name;
  bool two_way;
  bool deletions;
  std::wstring wildcard;
  std::vector<std::wstring> exclusions;
  Tree before;  // written into the source before the first pass
  // Gets the source and destination roots and changes either side between the first and second
  // pass.
  std::function<void(fs::path const& src, fs::path const& dst)> change;
  Tree src_after;
  Tree dst_after;
};

// Writes a Tree: entries "/" become folders, all others become files through put.
void put_tree(fs::path const& root, Tree const& tree) {
  for (auto const& [path, content] : tree) {
    if (content == "/")
      fs::create_directories(root / path);
    else
      put(root / path, content, 0);
  }
}

// A file two folders deep and one at the root, the common start of most scenarios.
Tree const DEEP{{"a", "/"}, {"a/b", "/"}, {"a/b/f.txt", "eff"}, {"g.txt", "gee"}};

// Each name below also names its instantiated test.
std::vector<Scenario> const SCENARIOS = {
    {"one_way_creates_missing_folders",
     false,
     false,
     L"",
     {},
     DEEP,
     [](auto s, auto) { put(s / "a/b/c/d/new.txt", "new", 0); },
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/c", "/"},
      {"a/b/c/d", "/"},
      {"a/b/c/d/new.txt", "new"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"}},
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/c", "/"},
      {"a/b/c/d", "/"},
      {"a/b/c/d/new.txt", "new"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"}}},
    {"one_way_never_visits_target_only_folders",
     false,
     false,
     L"",
     {},
     DEEP,
     [](auto, auto d) { put(d / "extra/x.txt", "x", 0); },
     DEEP,
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"},
      {"extra", "/"},
      {"extra/x.txt", "x"}}},
    {"mirror_carries_deleted_folders",
     false,
     true,
     L"",
     {},
     DEEP,
     [](auto s, auto) { fs::remove_all(s / "a"); },
     {{"g.txt", "gee"}},
     {{"g.txt", "gee"}}},
    {"mirror_keeps_excluded_target_only_folders",
     false,
     true,
     L"",
     {L"cache"},
     {{"g.txt", "gee"}, {"extra", "/"}, {"extra/deep", "/"}, {"extra/deep/x.txt", "x"}},
     [](auto s, auto d) {
       // cache exists only on the target and is excluded, so the mirror keeps it; extra leaves the
       // source, so the mirror removes its whole subtree from the target.
       put(d / "cache/c.txt", "c", 0);
       fs::remove_all(s / "extra");
     },
     {{"g.txt", "gee"}},
     {{"cache", "/"}, {"cache/c.txt", "c"}, {"g.txt", "gee"}}},
    {"two_way_source_new",
     true,
     false,
     L"",
     {},
     DEEP,
     [](auto s, auto) { put(s / "n/m/x.txt", "x", 0); },
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"},
      {"n", "/"},
      {"n/m", "/"},
      {"n/m/x.txt", "x"}},
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"},
      {"n", "/"},
      {"n/m", "/"},
      {"n/m/x.txt", "x"}}},
    {"two_way_target_new",
     true,
     false,
     L"",
     {},
     DEEP,
     [](auto, auto d) { put(d / "t/u/y.txt", "y", 0); },
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"},
      {"t", "/"},
      {"t/u", "/"},
      {"t/u/y.txt", "y"}},
     {{"a", "/"},
      {"a/b", "/"},
      {"a/b/f.txt", "eff"},
      {"g.txt", "gee"},
      {"t", "/"},
      {"t/u", "/"},
      {"t/u/y.txt", "y"}}},
    {"two_way_deleted_in_source",
     true,
     false,
     L"",
     {},
     DEEP,
     [](auto s, auto) { fs::remove_all(s / "a"); },
     {{"g.txt", "gee"}},
     {{"g.txt", "gee"}}},
    {"two_way_deleted_in_target",
     true,
     false,
     L"",
     {},
     DEEP,
     [](auto, auto d) { fs::remove_all(d / "a"); },
     {{"g.txt", "gee"}},
     {{"g.txt", "gee"}}},
    {"two_way_deleted_folder_keeps_a_new_file",
     true,
     false,
     L"",
     {},
     DEEP,
     [](auto s, auto d) {
       // The target drops folder a while the source gains a file inside it: the new file and its
       // folders survive on both sides, and f.txt, known to both, is gone from both.
       fs::remove_all(d / "a");
       put(s / "a/b/late.txt", "late", 0);
     },
     {{"a", "/"}, {"a/b", "/"}, {"a/b/late.txt", "late"}, {"g.txt", "gee"}},
     {{"a", "/"}, {"a/b", "/"}, {"a/b/late.txt", "late"}, {"g.txt", "gee"}}},
    {"exclusions_skip_folders",
     false,
     false,
     L"",
     {L"cache"},
     {{"cache", "/"}, {"cache/c.txt", "c"}, {"keep", "/"}, {"keep/k.txt", "k"}},
     [](auto, auto) {},
     {{"cache", "/"}, {"cache/c.txt", "c"}, {"keep", "/"}, {"keep/k.txt", "k"}},
     {{"keep", "/"}, {"keep/k.txt", "k"}}},
    {"wildcard_filters_files_only",
     false,
     false,
     L"*.txt",
     {},
     {{"d", "/"}, {"d/x.txt", "x"}, {"d/y.dat", "y"}, {"z.dat", "z"}},
     [](auto, auto) {},
     {{"d", "/"}, {"d/x.txt", "x"}, {"d/y.dat", "y"}, {"z.dat", "z"}},
     {{"d", "/"}, {"d/x.txt", "x"}}},
};

class TreeScenario : public TreeItem, public testing::WithParamInterface<Scenario> {};

// Pass one puts both sides in step, pass two must yield the expected trees, pass three must leave
// them as they are.
TEST_P(TreeScenario, TwoPassesThenNothingChanges) {
  Scenario const& s = GetParam();
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = s.two_way;
  flags.syncDeletions = s.deletions;
  KVO_Core::SyncItem const it = item(flags, s.wildcard, s.exclusions);
  put_tree(src, s.before);
  EXPECT_TRUE(run(it).ran);
  // On failure, prints the first error text.
  EXPECT_TRUE(report.errors.empty()) << Utilities::util::wstring_to_string(report.errors.front());
  s.change(src, dst);
  run(it);
  EXPECT_TRUE(report.errors.empty());
  // The trees are compared whole, so any extra or missing entry fails.
  EXPECT_EQ(snapshot(src), s.src_after);
  EXPECT_EQ(snapshot(dst), s.dst_after);
  run(it);
  EXPECT_EQ(snapshot(src), s.src_after);
  EXPECT_EQ(snapshot(dst), s.dst_after);
}

// Each instance is named by its scenario's name.
INSTANTIATE_TEST_SUITE_P(Tree, TreeScenario, testing::ValuesIn(SCENARIOS),
                         [](auto const& info) { return std::string(info.param.name); });

// A target inside the source is refused, with an error and no change anywhere under the test
// folder.
TEST_F(TreeItem, TargetInsideSourceIsRefusedWithNothingTouched) {
  put(src / "f.txt", "f", 0);
  fs::path const inner = src / "mirror";
  KVO_Core::SyncFlags flags;
  flags.syncDeletions = true;
  KVO_Core::SyncItem const it(L"inside", KVO_Core::SyncItemType::Tree, w(src), w(inner), L"",
                              KVO_Core::Exclusions{}, flags, {});
  Tree const before = snapshot(dir.path());
  EXPECT_FALSE(run(it).ran);
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(snapshot(dir.path()), before);
  // Equal roots too, spelled differently.
  KVO_Core::SyncItem const same(L"same", KVO_Core::SyncItemType::Tree, w(src), w(src) + L"/.", L"",
                                KVO_Core::Exclusions{}, flags, {});
  // src + "/." is the same folder as src written another way, and is refused too.
  EXPECT_FALSE(run(same).ran);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST_F(TreeItem, TargetLinkWhereAFolderBelongsIsNeverEntered) {
  fs::path const outside = dir / "outside";
  put(outside / "o.txt", "outside", 0);
  put(src / "sub/x.txt", "x", 0);
  fs::create_directory_symlink(outside, dst / "sub");
  // Without deletions, one-way and two-way items alike leave the link, touch neither the outside
  // folder nor the source's sub, and report one error.
  for (bool two_way : {false, true}) {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = two_way;
    run(item(flags));
    EXPECT_EQ(snapshot(outside), (Tree{{"o.txt", "outside"}}));
    EXPECT_EQ(snapshot(src / "sub"), (Tree{{"x.txt", "x"}}));
    EXPECT_TRUE(fs::is_symlink(dst / "sub"));
    EXPECT_EQ(report.errors.size(), 1u);
  }
  // An item that removes extra target entries replaces the link with a real folder.
  KVO_Core::SyncFlags mirror;
  // With syncDeletions the link is replaced by a real folder, and the folder it pointed to stays
  // as it was.
  mirror.syncDeletions = true;
  run(item(mirror));
  EXPECT_EQ(snapshot(outside), (Tree{{"o.txt", "outside"}}));
  EXPECT_FALSE(fs::is_symlink(dst / "sub"));
  EXPECT_EQ(snapshot(dst), (Tree{{"sub", "/"}, {"sub/x.txt", "x"}}));
}

// After a two-way pass records DEEP, the target is emptied. The next pass must report an error and
// not carry the emptying to the source as deletions.
TEST_F(TreeItem, TwoWayRootEmptiedWhileStateKnowsEntriesIsRefused) {
  put_tree(src, DEEP);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  run(item(flags));
  ASSERT_EQ(snapshot(dst), DEEP);
  fs::remove_all(dst);
  fs::create_directory(dst);  // an unmounted volume's empty mount point
  run(item(flags));
  EXPECT_FALSE(report.errors.empty());
  EXPECT_EQ(snapshot(src), DEEP);
}

TEST_F(TreeItem, StopDuringDeepWalkQueuesNoRemovals) {
  put_tree(src, DEEP);
  put(src / "z/zz.txt", "zz", 0);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  run(item(flags));
  fs::remove_all(dst / "a");  // the source's "a" would be removed at the end of a full pass
  fs::remove_all(dst / "z");
  put(src / "a/b/c/d/e/big.bin", std::string(1 << 20, 'b'), 0);
  put(src / "z/more.bin", std::string(1 << 20, 'm'), 0);
  RecordingSink sink;
  // Raises stop on the first progress report of the second run.
  sink.on_bytes = [this](std::uint64_t) { stop = true; };
  run(item(flags));
  // Removals that a full pass would make are not applied after a stop, so the source keeps a, z
  // and g.txt.
  EXPECT_TRUE(fs::exists(src / "a/b/f.txt"));
  EXPECT_TRUE(fs::exists(src / "z/zz.txt"));
  EXPECT_TRUE(fs::exists(src / "g.txt"));
  stop = false;
  sink.on_bytes = {};
  // The next full pass finishes the job: new files are carried, nothing known is lost twice.
  run(item(flags));
  // The full pass makes both sides equal.
  EXPECT_EQ(snapshot(src), snapshot(dst));
}

// The walk holds folders open for the file jobs: a deep tree must not use up the process's
// descriptors, or the copies at its bottom fail.
TEST_F(TreeItem, ADeepTreeSyncsUnderALowDescriptorLimit) {
  // 80 nested levels, each holding f.txt.
  std::string path;
  for (int level = 0; level < 80; ++level) {
    path += "d" + std::to_string(level) + "/";
    put(src / (path + "f.txt"), "level " + std::to_string(level), 0);
  }
  int open_now = 0;
  // Counts the process's open descriptors through /proc/self/fd.
  for (auto const& entry : fs::directory_iterator("/proc/self/fd")) open_now += entry.exists();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Only 40 descriptors to spare, fewer than the 80 levels, so holding one per level would use
  // them up.
  low.rlim_cur = static_cast<rlim_t>(open_now + 40);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  run(item(flags));
  run(item(flags));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(snapshot(src), snapshot(dst));
}

// With default flags a link to a file is copied as its content, while the folder link and the
// dangling link are each logged once at Info and not copied.
TEST_F(TreeItem, FileContentModeCopiesFileLinksAndLogsOthers) {
  put(dir / "real.txt", "real", 0);
  fs::create_directories(dir / "realdir");
  fs::create_symlink(dir / "real.txt", src / "file_link");
  fs::create_directory_symlink(dir / "realdir", src / "dir_link");
  fs::create_symlink(dir / "nowhere", src / "dangling");
  LogLines lines;
  run(item(KVO_Core::SyncFlags{}));
  EXPECT_EQ(snapshot(dst), (Tree{{"file_link", "real"}}));
  EXPECT_EQ(lines.count(Utilities::LogLevel::Info, "dir_link"), 1u);
  EXPECT_EQ(lines.count(Utilities::LogLevel::Info, "dangling"), 1u);
}

TEST_F(TreeItem, CountingPassTouchesNothing) {
  put_tree(src, DEEP);
  fs::create_symlink("elsewhere", src / "l");
  put(dst / "t/only.txt", "t", 0);
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  flags.symlinks = KVO_Core::SymlinkMode::AsLink;
  Tree const before_src = snapshot(src);
  Tree const before_dst = snapshot(dst);
  // A Count run only counts: neither tree changes and no state file is written.
  run(item(flags), KVO_Core::SyncType::Count);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(snapshot(src), before_src);
  EXPECT_EQ(snapshot(dst), before_dst);
  EXPECT_EQ(count, 4u);  // f.txt, g.txt, the link and only.txt
  EXPECT_FALSE(fs::exists(state_file));
}

// A file system's own lost+found at the root of a target drive (what fsck put there) is none of
// the source's entries: a mirror does not delete it, a two-way item does not bring it back.
TEST_F(TreeItem, TheDrivesLostAndFoundAtTheTargetRootIsLeftAlone) {
  test_support::ScopedExt4 drive(dst);
  // Without a mounted drive at dst the test is skipped with the reason the mount gave.
  if (!drive.ok()) GTEST_SKIP() << drive.error();
  ASSERT_TRUE(fs::is_directory(dst / "lost+found"));
  put(dst / "lost+found/#12", "found by fsck", 0);
  put(src / "a.txt", "alpha", 0);
  for (bool const two_way : {false, true}) {
    SCOPED_TRACE(two_way ? "two-way" : "mirror");
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = two_way;
    flags.syncDeletions = true;
    run(item(flags));
    EXPECT_TRUE(report.errors.empty());
    // Neither a mirror nor a two-way item deletes anything, and lost+found is not copied into the
    // source.
    EXPECT_EQ(report.done.deleted, 0u);
    EXPECT_EQ(test_support::read_file(dst / "lost+found/#12"), "found by fsck");
    EXPECT_EQ(snapshot(src), (Tree{{"a.txt", "alpha"}}));
  }
}

}  // namespace
