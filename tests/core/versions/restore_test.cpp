/*
 * These tests exercise restore::find, restore::place_known and restore::put_back against real
 * folders in a temporary directory. For each test, the fixture points the shared RecycleBin
 * instance at a "bin" folder inside that directory. Helpers build SyncItems, fill the bin through
 * recycle_refusal and run find with a stop flag left false. find lists two kinds of entries: bin
 * items, mapped back to a source through the item targets, and ".bak.N" generations found by
 * walking local targets. put_back copies a generation or moves a bin item to a name that
 * overwrites nothing.
 */
#include <gtest/gtest.h>

#include "core/config/Config.h"
#include "core/config/SyncItem.h"
#include "core/versions/BinNames.h"
#include "core/versions/DeleteOrRecycle.h"
#include "core/versions/RecycleBin.h"
#include "core/versions/Restore.h"
#include "utilities/Paths.h"
#include "versions_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace KVO_Core;
using namespace std::chrono;
using restore::Restorable;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class Restore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The bin is a process-wide singleton, so its path is saved here and put back in TearDown;
    // otherwise later tests would still point at this test's removed folder.
    saved_root_ = bin().bin_path();
    bin().bin_path(dir_.path() / "bin");
  }
  void TearDown() override { bin().bin_path(saved_root_); }
  static KVO_Core::RecycleBin& bin() { return KVO_Core::RecycleBin::instance(); }
  fs::path path(std::string const& relative) const { return dir_.path() / relative; }
  SyncItem item(SyncItemType type, std::string const& source, std::string const& target,
                bool generations = true) const {
    SyncItem made(L"item", type, Utilities::from_path(path(source)),
                  Utilities::from_path(path(target)), L"");
    // With this flag false, no generations are looked for at all; the last check of
    // GenerationsInLocalTargets relies on that.
    made.flags.fatherSonPrinciple = generations;
    return made;
  }
  // Recycles a new file at relative, deleted at when.
  void recycled(std::string const& relative, system_clock::time_point when) {
    // The content is the relative path itself, so a later size check can compare against that
    // string's length.
    write_file(path(relative), relative);
    ASSERT_EQ(recycle_refusal(path(relative), when), 0);
  }
  std::vector<Restorable> find(std::vector<SyncItem> const& items) {
    // A false flag lets every walk run to its end; StopEndsTheGenerationWalks passes true instead.
    std::atomic<bool> stop{false};
    return restore::find(items, stop);
  }

  TempDir dir_;
  fs::path saved_root_;
};

system_clock::time_point at(int hour) {
  // Times are whole hours past one fixed base second, e.g. at(2) is 7200 seconds after it, so the
  // order of deletions is known.
  return system_clock::from_time_t(1714557600 + hour * 3600);
}

TEST_F(Restore, NothingToFind) { EXPECT_TRUE(find({}).empty()); }

// Entries come back newest deletion first: c at hour 4, then b, a, and x at hour 1.
TEST_F(Restore, BinItemsMapToTheLongestMatchingTarget) {
  recycled("data/photos/x.jpg", at(1));
  recycled("tgt/a.txt", at(2));
  recycled("tgt/sub/b.txt", at(3));
  recycled("elsewhere/c.txt", at(4));
  // A bin file that recycle_refusal did not put there is not listed, so the count stays 4.
  write_file(path("bin/foreign.txt"), "");  // unstamped: never offered
  auto found =
      find({item(SyncItemType::Tree, "src", "tgt"), item(SyncItemType::Tree, "all", "data"),
            item(SyncItemType::Tree, "pics", "data/photos")});
  ASSERT_EQ(found.size(), 4u);
  // "elsewhere" lies under no item target, so its origin stays the path it was deleted from.
  EXPECT_EQ(found[0].origin, path("elsewhere/c.txt"));
  EXPECT_EQ(found[1].origin, path("src/sub/b.txt"));
  EXPECT_EQ(found[2].origin, path("src/a.txt"));
  // The path data/photos/x.jpg lies under both "data" and "data/photos"; the longer target wins,
  // so it maps to the "pics" source.
  EXPECT_EQ(found[3].origin, path("pics/x.jpg"));
  EXPECT_EQ(found[3].kind, Restorable::Kind::Deleted);
  EXPECT_EQ(found[3].when, time_point_cast<microseconds>(at(1)));
  // Size is the file's byte count: the 17 characters written by recycled.
  EXPECT_EQ(found[3].size, std::string("data/photos/x.jpg").size());
  EXPECT_TRUE(restore::place_known(found[3]));

  // A one-level item maps only direct children of its target.
  auto level = find({item(SyncItemType::Directory, "src", "tgt")});
  ASSERT_EQ(level.size(), 4u);
  EXPECT_EQ(level[1].origin, path("tgt/sub/b.txt"));
  EXPECT_EQ(level[2].origin, path("src/a.txt"));
}

TEST_F(Restore, GenerationsInLocalTargets) {
  write_file(path("t/report.pdf.bak.3"), "old report");
  write_file(path("t/deep/x.txt.bak.1"), "old x");
  write_file(path("t/notes.bak"), "");
  // Only a ".bak." suffix followed by digits alone counts. "notes.bak" has no number and
  // "x.bak.1a" has a letter after the digits, so neither is listed.
  write_file(path("t/x.bak.1a"), "");
  auto tree = find({item(SyncItemType::Tree, "s", "t")});
  ASSERT_EQ(tree.size(), 2u);
  std::map<fs::path, fs::path> origins;
  for (auto const& r : tree) {
    EXPECT_EQ(r.kind, Restorable::Kind::Replaced);
    origins[r.location] = r.origin;
  }
  // The origin drops the ".bak.3" suffix and swaps the target folder for the source folder.
  EXPECT_EQ(origins[path("t/report.pdf.bak.3")], path("s/report.pdf"));
  EXPECT_EQ(origins[path("t/deep/x.txt.bak.1")], path("s/deep/x.txt"));

  auto level = find({item(SyncItemType::Directory, "s", "t")});
  ASSERT_EQ(level.size(), 1u);
  // A Directory item sees only t/report.pdf.bak.3; 10 is the length of "old report".
  EXPECT_EQ(level[0].size, 10u);
  EXPECT_TRUE(find({item(SyncItemType::Tree, "s", "t", false)}).empty());
}

TEST_F(Restore, StopEndsTheGenerationWalks) {
  write_file(path("t/a.txt.bak.1"), "");
  recycled("tgt/a.txt", at(2));
  std::atomic<bool> stop{true};
  // When stop is set, the generation walk yields nothing, but the bin is still listed, so the
  // recycled a.txt is the one entry.
  auto found = restore::find({item(SyncItemType::Tree, "s", "t")}, stop);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, Restorable::Kind::Deleted);
}

TEST_F(Restore, SingleFileItemWithAFileTarget) {
  write_file(path("out/copy.pdf"), "now");
  write_file(path("out/copy.pdf.bak.1"), "then");
  write_file(path("out/other.pdf.bak.1"), "unrelated");
  // For a File item, only versions of the target file itself are taken; other.pdf.bak.1 in the
  // same folder is not.
  auto found = find({item(SyncItemType::File, "in/report.pdf", "out/copy.pdf")});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].location, path("out/copy.pdf.bak.1"));
  EXPECT_EQ(found[0].origin, path("in/report.pdf"));
}

// What the target walk takes: a link to a file (described by itself, not by what it leads to), no
// link to a folder, names with their bytes, and nothing from a missing target.
TEST_F(Restore, TheTargetWalkTakesFilesAndFollowsNoFolderLink) {
  write_file(path("t/a.txt.bak.1"), "a");
  write_file(path("t/\xff\xfe.bak.2"), "odd");
  write_file(path("elsewhere/f"), "linked");
  fs::create_symlink(path("elsewhere/f"), path("t/linked.bak.1"));
  fs::create_symlink(path("nowhere"), path("t/dangling.bak.1"));
  write_file(path("t/folder.bak.1/inner.bak.3"), "inner");
  write_file(path("outside/x.bak.1"), "outside");
  fs::create_directory_symlink(path("outside"), path("t/into"));
  // The second item's target does not exist and adds no entries.
  auto found =
      find({item(SyncItemType::Tree, "s", "t"), item(SyncItemType::Tree, "s2", "missing")});
  std::map<fs::path, fs::path> origins;
  for (auto const& r : found) origins[r.location] = r.origin;
  // The dangling link and the entries reached through the folder link "into" are both absent. The
  // folder named folder.bak.1 is walked and is not taken as a generation.
  EXPECT_EQ(origins, (std::map<fs::path, fs::path>{
                         {path("t/a.txt.bak.1"), path("s/a.txt")},
                         {path("t/\xff\xfe.bak.2"), path("s/\xff\xfe")},
                         {path("t/linked.bak.1"), path("s/linked")},
                         {path("t/folder.bak.1/inner.bak.3"), path("s/folder.bak.1/inner")},
                     }));
  auto linked = std::find_if(found.begin(), found.end(), [&](Restorable const& r) {
    return r.location == path("t/linked.bak.1");
  });
  ASSERT_NE(linked, found.end());
  // The size is that of the link itself, which equals the length of the path it holds, not the six
  // bytes of the file it leads to.
  EXPECT_EQ(linked->size, path("elsewhere/f").native().size());
}

// A folder of the target that cannot be listed is passed over; the walk goes on past it. Runs as
// nobody, since root lists all.
TEST(RestoreChild, UnlistableFolderIsPassedOver) {
  auto folder = versions_test::child_folder();
  // Run directly, this test has no folder and skips; only the parent test below starts it with
  // one.
  if (folder.empty()) GTEST_SKIP() << "runs only as the child of UnlistableFolderIsPassedOver";
  KVO_Core::RecycleBin::instance().bin_path(fs::path(folder) / "bin");
  SyncItem tree(L"tree", SyncItemType::Tree, Utilities::from_path(fs::path(folder) / "s"),
                Utilities::from_path(fs::path(folder) / "t"), L"");
  tree.flags.fatherSonPrinciple = true;
  std::atomic<bool> go{false};
  std::set<std::string> found;
  for (auto const& r : restore::find({tree}, go))
    found.insert(r.location.lexically_relative(folder).string());
  // Every generation except t/locked/hidden.bak.1 is found, showing the walk went on after the
  // folder it could not list.
  EXPECT_EQ(found, (std::set<std::string>{"t/a.bak.1", "t/o1/x.bak.1", "t/o2/x.bak.1",
                                          "t/o3/x.bak.1", "t/o4/x.bak.1"}));
}

TEST_F(Restore, UnlistableFolderIsPassedOver) {
  write_file(path("t/a.bak.1"), "");
  write_file(path("t/locked/hidden.bak.1"), "");
  // Several open folders, so that some are listed after the locked one whatever the order.
  for (int i = 1; i <= 4; ++i) write_file(path("t/o" + std::to_string(i) + "/x.bak.1"), "");
  // The top folder is opened to other users so the child running as nobody can reach it, and
  // t/locked is closed to everyone.
  ASSERT_EQ(test_support::run("chmod 0755 '" + dir_.path().string() + "' && chmod 0 '" +
                              path("t/locked").string() + "'"),
            0);
  int status = versions_test::run_child(versions_test::as_nobody(),
                                        "RestoreChild.UnlistableFolderIsPassedOver", dir_.path());
  // Access is given back before the checks, so the temporary directory can still be removed.
  fs::permissions(path("t/locked"), fs::perms::owner_all);
  EXPECT_EQ(status, 0) << read_file(path("child.log"));
  // A skipped child also exits with 0, so the log must show that the test really passed.
  EXPECT_NE(read_file(path("child.log")).find("[  PASSED  ] 1 test"), std::string::npos);
}

TEST_F(Restore, PutBackNamesNeverOverwrite) {
  // Cast to microseconds, the same precision find reports in `when`.
  auto when = time_point_cast<microseconds>(system_clock::from_time_t(1714557723));
  std::tm local{};
  std::time_t seconds = system_clock::to_time_t(when);
  localtime_r(&seconds, &local);
  char stamp[32];
  // The label shows the local time to the minute, with '-' between hours and minutes.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M", &local);
  std::string label = std::string(" (") + stamp + ")";

  struct Case {
    std::string name;
    std::vector<std::string> expected;  // first, second, third restore
  };
  // The label goes before the last extension; a name with no extension, or one starting with a dot
  // as in .bashrc, gets it at the end. Any further clash adds " 2".
  for (auto const& c : std::vector<Case>{
           {"report.pdf", {"report.pdf", "report" + label + ".pdf", "report" + label + " 2.pdf"}},
           {"Makefile", {"Makefile", "Makefile" + label, "Makefile" + label + " 2"}},
           {"archive.tar.gz",
            {"archive.tar.gz", "archive.tar" + label + ".gz", "archive.tar" + label + " 2.gz"}},
           {".bashrc", {".bashrc", ".bashrc" + label, ".bashrc" + label + " 2"}},
       }) {
    write_file(path("t/" + c.name + ".bak.1"), "generation");
    Restorable generation{Restorable::Kind::Replaced, path("t/" + c.name + ".bak.1"),
                          path("s/" + c.name), when, 10};
    for (auto const& expected : c.expected) {
      auto restored = restore::put_back(generation, path("into"));
      ASSERT_TRUE(restored) << c.name;
      EXPECT_EQ(*restored, path("into/" + expected));
      EXPECT_EQ(read_file(*restored), "generation");
    }
    // Putting back a generation copies it: the generation itself stays where it was.
    EXPECT_TRUE(fs::exists(path("t/" + c.name + ".bak.1")));
  }
}

TEST_F(Restore, PutBackMovesBinItemsOut) {
  recycled("tgt/a.txt", at(2));
  // Even with no items at all, bin items are listed.
  auto found = find({});
  ASSERT_EQ(found.size(), 1u);
  write_file(path("into/a.txt"), "someone else's");
  auto restored = restore::put_back(found[0], path("into"));
  ASSERT_TRUE(restored);
  EXPECT_NE(*restored, path("into/a.txt"));
  EXPECT_EQ(read_file(*restored), "tgt/a.txt");
  // The file already at into/a.txt is left as it was; the bin item goes to another name.
  EXPECT_EQ(read_file(path("into/a.txt")), "someone else's");
  EXPECT_TRUE(bin().list_items().empty());
  // The bin item was moved out by the first call, so putting it back a second time fails.
  EXPECT_FALSE(restore::put_back(found[0], path("into2")));
}

// Names need not be UTF-8: the bytes survive the bin and the way back.
TEST_F(Restore, NamesThatAreNoUtf8KeepTheirBytes) {
  recycled("tgt/\xff\xfe.txt", at(2));
  auto found = find({item(SyncItemType::Tree, "src", "tgt")});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].origin, path("src/\xff\xfe.txt"));
  auto restored = restore::put_back(found[0], path("src"));
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, path("src/\xff\xfe.txt"));
  EXPECT_EQ(read_file(*restored), "tgt/\xff\xfe.txt");
}

// A version or bin item that is a link comes back as the same link; the file it leads to is
// never read into the place restored to, whatever kind of entry was listed.
TEST_F(Restore, LinksComeBackAsLinks) {
  write_file(path("home/.ssh/id_test"), "PRIVATE KEY");
  fs::create_directories(path("t"));
  fs::create_symlink("../home/.ssh/id_test", path("t/notes.txt.bak.1"));
  fs::create_directories(path("tgt"));
  fs::create_symlink("../home/.ssh/id_test", path("tgt/old.txt"));
  ASSERT_EQ(recycle_refusal(path("tgt/old.txt"), at(1)), 0);
  // Listed as a file, then swapped for a link before it is put back.
  write_file(path("t/plan.txt.bak.1"), "plan");
  auto found = find({item(SyncItemType::Tree, "s", "t")});
  // Three entries are expected: the linked generation notes.txt, the recycled link old.txt and
  // plan.txt, which is still a plain file at this point.
  ASSERT_EQ(found.size(), 3u);
  fs::remove(path("t/plan.txt.bak.1"));
  fs::create_symlink("../home/.ssh/id_test", path("t/plan.txt.bak.1"));

  for (auto const& entry : found) {
    auto restored = restore::put_back(entry, path("into"));
    ASSERT_TRUE(restored) << entry.location;
    EXPECT_TRUE(fs::is_symlink(*restored)) << *restored;
    EXPECT_EQ(fs::read_symlink(*restored), "../home/.ssh/id_test") << *restored;
  }
  EXPECT_EQ(versions_test::names_in(path("into")),
            (std::set<std::string>{"notes.txt", "old.txt", "plan.txt"}));
  // The generation that is a link stays in place after its copy is made.
  EXPECT_TRUE(fs::is_symlink(path("t/notes.txt.bak.1")));
  EXPECT_TRUE(bin().list_items().empty());
}

TEST_F(Restore, UncreatableDestinationChangesNothing) {
  write_file(path("t/a.txt.bak.1"), "g");
  write_file(path("blocker"), "");
  Restorable generation{Restorable::Kind::Replaced, path("t/a.txt.bak.1"), path("s/a.txt"), {}, 1};
  // "blocker" is a file, so blocker/sub cannot be made a folder; put_back fails and leaves the
  // generation untouched.
  EXPECT_FALSE(restore::put_back(generation, path("blocker/sub")));
  EXPECT_EQ(read_file(path("t/a.txt.bak.1")), "g");
  // A relative origin gives no known place to restore to.
  EXPECT_FALSE(restore::place_known({Restorable::Kind::Deleted, "x", "relative/x", {}, 0}));
}

}  // namespace
