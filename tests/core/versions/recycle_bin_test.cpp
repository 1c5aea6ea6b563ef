/*
 * Tests the RecycleBin singleton. add_refusal moves a file or a whole folder to a relative place
 * under the bin root and returns 0, or a nonzero code when it refuses. has_item checks a place,
 * take_item moves an item back out, remove_item deletes it together with folders it leaves empty,
 * and list_items walks the bin. The fixture points the shared instance at a temporary bin and puts
 * the old path back afterwards. A child process checks moves where the bin is a separate file
 * system, so each move is a copy; it runs in a private mount namespace with a 2 MiB tmpfs bin.
 */
#include "core/versions/RecycleBin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "versions_fixture.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

class RecycleBinTest : public ::testing::Test {
 protected:
  // The instance is shared by the whole process, so its path is saved here and set back in
  // TearDown for later tests.
  void SetUp() override {
    saved_ = bin().bin_path();
    bin().bin_path(root());
    fs::create_directories(root());
  }
  void TearDown() override { bin().bin_path(saved_); }
  static KVO_Core::RecycleBin& bin() { return KVO_Core::RecycleBin::instance(); }
  fs::path root() const { return dir_.path() / "bin"; }

  TempDir dir_;
  fs::path saved_;
};

TEST_F(RecycleBinTest, BadRelativePathsAreRefusedEverywhere) {
  write_file(dir_ / "a.txt", "keep");
  write_file(root() / "a/inside.txt", "inside");
  // Each form is empty, absolute, resolves to the root itself ("." and "a/..") or climbs above it.
  // Each is refused by every call with the same code 10 and touches nothing.
  for (std::string relative : {"", "../x", "/abs/x", ".", "a/..", "./", "a/../../x"}) {
    EXPECT_EQ(bin().add_refusal(dir_ / "a.txt", relative), 10) << relative;
    EXPECT_FALSE(bin().has_item(relative)) << relative;
    EXPECT_FALSE(bin().take_item(relative, dir_ / "out")) << relative;
    EXPECT_FALSE(bin().remove_item(relative)) << relative;
  }
  EXPECT_EQ(read_file(dir_ / "a.txt"), "keep");
  EXPECT_EQ(read_file(root() / "a/inside.txt"), "inside");
  EXPECT_FALSE(fs::exists(dir_ / "out"));
  // "../x" landed nothing beside the bin either.
  EXPECT_FALSE(fs::exists(dir_.path() / "x"));
}

TEST_F(RecycleBinTest, AddTakeAndRemove) {
  // A missing source is refused with 1.
  EXPECT_EQ(bin().add_refusal(dir_ / "missing.txt", "m.txt"), 1);

  write_file(dir_ / "a.txt", "first");
  write_file(dir_ / "b.txt", "second");
  ASSERT_EQ(bin().add_refusal(dir_ / "a.txt", "x/y/a.txt"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
  EXPECT_TRUE(bin().has_item("x/y/a.txt"));
  // "x/./y/a.txt" names the same item, so relative places are normalised before use.
  EXPECT_TRUE(bin().has_item("x/./y/a.txt"));

  // An occupied place is never overwritten, in either direction.
  EXPECT_EQ(bin().add_refusal(dir_ / "b.txt", "x/y/a.txt"), 10);
  EXPECT_EQ(read_file(dir_ / "b.txt"), "second");
  EXPECT_EQ(read_file(root() / "x/y/a.txt"), "first");
  // take_item also refuses an existing destination and leaves the item in the bin.
  EXPECT_FALSE(bin().take_item("x/y/a.txt", dir_ / "b.txt"));
  EXPECT_EQ(read_file(dir_ / "b.txt"), "second");
  EXPECT_TRUE(bin().has_item("x/y/a.txt"));

  // The missing "back" folder is created for the destination.
  ASSERT_TRUE(bin().take_item("x/y/a.txt", dir_ / "back/a.txt"));
  EXPECT_EQ(read_file(dir_ / "back/a.txt"), "first");
  EXPECT_TRUE(fs::is_directory(root() / "x/y"));  // taking out leaves the folders
  EXPECT_FALSE(bin().take_item("x/y/a.txt", dir_ / "again.txt"));

  ASSERT_EQ(bin().add_refusal(dir_ / "b.txt", "x/y/b.txt"), 0);
  write_file(root() / "x/other.txt", "");
  // Removing the last file of x/y removes y too, but stops at x while other.txt is still there.
  EXPECT_TRUE(bin().remove_item("x/y/b.txt"));
  EXPECT_FALSE(fs::exists(root() / "x/y"));
  EXPECT_TRUE(fs::exists(root() / "x/other.txt"));
  EXPECT_TRUE(bin().remove_item("x/other.txt"));
  EXPECT_FALSE(fs::exists(root() / "x"));
  // The next removal empties x and removes it, but never the bin root.
  EXPECT_TRUE(fs::is_directory(root()));  // never the root
  EXPECT_FALSE(bin().remove_item("x/other.txt"));
}

TEST_F(RecycleBinTest, ListSkipsDirectoryLinksAndKeepsFileLinks) {
  bin().bin_path(dir_.path() / "no-bin");
  // A bin folder that does not exist lists as empty rather than failing.
  EXPECT_TRUE(bin().list_items().empty());
  bin().bin_path(root());

  write_file(dir_ / "outside/secret.txt", "");
  write_file(root() / "a/f.txt", "");
  fs::create_directory_symlink(dir_.path() / "outside", root() / "a/dirlink");
  fs::create_symlink(dir_.path() / "outside/secret.txt", root() / "filelink");
  fs::create_symlink(dir_.path() / "gone", root() / "dangling");
  auto items = bin().list_items();
  std::set<fs::path> listed(items.begin(), items.end());
  // Entries are relative to the root. The directory link is neither entered nor listed, while the
  // file link and the dangling link are listed as entries.
  EXPECT_EQ(listed, (std::set<fs::path>{"a/f.txt", "filelink", "dangling"}));
}

TEST_F(RecycleBinTest, WholeFoldersMoveWithTheirContent) {
  write_file(dir_ / "tree/sub/f.txt", "f");
  ASSERT_EQ(bin().add_refusal(dir_ / "tree", "t/2024-05-01_10-02-03-004_tree"), 0);
  EXPECT_EQ(read_file(root() / "t/2024-05-01_10-02-03-004_tree/sub/f.txt"), "f");
  EXPECT_FALSE(fs::exists(dir_ / "tree"));
}

// The bin on a small tmpfs of its own, the files on the disk: every move is a copy.
// The permission bits in octal, "none" for no entry.
std::string mode_of(fs::path const& path) {
  // lstat reports a link itself, not its target; a missing entry gives "none".
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "none";
  char text[8];
  // Masking with 07777 keeps the special bits too, so the text has four digits, e.g. "0700".
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// With a umask of 022 the folders the bin makes are still closed to other users, so a deleted
// file of a private folder is not open to all in the bin. The default bin, the service's own,
// is closed also when it was made open before; a bin folder the user named, and what it held
// already, keep their modes.
TEST_F(RecycleBinTest, TheFoldersTheBinMakesArePrivate) {
  struct Row {
    std::string root;
    unsigned made_before;  // 0: missing
    std::string root_after;
  };
  // HOME points at the temporary folder, so the ".recyclebin" row is the bin under HOME, which the
  // test treats as the default bin.
  test_support::ScopedEnv const home("HOME", dir_.path().c_str());
  struct Umask {
    mode_t saved;
    ~Umask() { ::umask(saved); }
  } const umask{::umask(022)};
  for (Row const& row : std::vector<Row>{
           {"new/parent/bin", 0, "0700"}, {".recyclebin", 0755, "0700"}, {"named", 0755, "0755"}}) {
    fs::path const root = dir_ / row.root;
    if (row.made_before) {
      fs::create_directories(root / "old");
      fs::permissions(root, static_cast<fs::perms>(row.made_before));
      fs::permissions(root / "old", fs::perms(0755));
    }
    bin().bin_path(root);
    write_file(dir_ / "private/a.txt", "deleted");
    fs::permissions(dir_ / "private", fs::perms::owner_all);
    // "old" exists already in rows made before; x and y are made here and must come out 0700 under
    // umask 022.
    ASSERT_EQ(bin().add_refusal(dir_ / "private/a.txt", "old/x/y/a.txt"), 0) << row.root;
    EXPECT_EQ(mode_of(root), row.root_after) << row.root;
    EXPECT_EQ(mode_of(root / "old/x"), "0700") << row.root;
    EXPECT_EQ(mode_of(root / "old/x/y"), "0700") << row.root;
    // The moved file keeps the 0644 it was written with; only the folders are closed.
    EXPECT_EQ(mode_of(root / "old/x/y/a.txt"), "0644") << row.root;
    if (row.made_before) {
      EXPECT_EQ(mode_of(root / "old"), "0755") << row.root;
    }
  }
  // Parents made on the way to a new bin root keep the umask's 0755; only the root and what lies
  // under it are made private.
  EXPECT_EQ(mode_of(dir_ / "new/parent"), "0755");
}

TEST(RecycleBinChild, AcrossFileSystems) {
  auto folder = versions_test::child_folder();
  if (folder.empty()) GTEST_SKIP() << "runs only as the child of RecycleBinTest.AcrossFileSystems";
  fs::path dir(folder);
  auto& bin = KVO_Core::RecycleBin::instance();
  bin.bin_path(dir / "bin");

  write_file(dir / "src/a.txt", "content");
  ASSERT_EQ(test_support::run("touch -d '2021-02-03 04:05:06.123456789' '" +
                              (dir / "src/a.txt").string() + "'"),
            0);
  auto time = versions_test::mtime_ns(dir / "src/a.txt");
  // The tmpfs bin rules out a rename, so a copy must keep the content and the modification time to
  // the nanosecond.
  ASSERT_EQ(bin.add_refusal(dir / "src/a.txt", "u/a.txt"), 0);
  EXPECT_FALSE(fs::exists(dir / "src/a.txt"));
  EXPECT_EQ(read_file(dir / "bin/u/a.txt"), "content");
  EXPECT_EQ(versions_test::mtime_ns(dir / "bin/u/a.txt"), time);

  write_file(dir / "src/tree/sub/f.txt", "f");
  fs::create_symlink("sub/f.txt", dir / "src/tree/link");
  ASSERT_EQ(test_support::run("touch -d '2020-01-01 00:00:00.5' '" +
                              (dir / "src/tree/sub/f.txt").string() + "'"),
            0);
  auto inner = versions_test::mtime_ns(dir / "src/tree/sub/f.txt");
  // A folder is copied with its nested file's time and with the link's own text, not its target.
  ASSERT_EQ(bin.add_refusal(dir / "src/tree", "u/tree"), 0);
  EXPECT_FALSE(fs::exists(dir / "src/tree"));
  EXPECT_EQ(versions_test::mtime_ns(dir / "bin/u/tree/sub/f.txt"), inner);
  EXPECT_EQ(fs::read_symlink(dir / "bin/u/tree/link"), "sub/f.txt");

  // Larger than the bin's room: refused before anything is copied.
  write_file(dir / "src/big", std::string(3 << 20, 'x'));
  EXPECT_EQ(bin.add_refusal(dir / "src/big", "u/big"), 18);
  EXPECT_EQ(fs::file_size(dir / "src/big"), 3u << 20);
  EXPECT_FALSE(fs::exists(dir / "bin/u/big"));

  // Taking out crosses back to the disk and must keep the time too.
  ASSERT_TRUE(bin.take_item("u/a.txt", dir / "back/a.txt"));
  EXPECT_EQ(read_file(dir / "back/a.txt"), "content");
  EXPECT_EQ(versions_test::mtime_ns(dir / "back/a.txt"), time);
  EXPECT_FALSE(fs::exists(dir / "bin/u/a.txt"));
  // No partial copy named with ".kvo-part" may be left behind.
  for (auto const& name : versions_test::names_in(dir / "bin/u"))
    EXPECT_EQ(name.find(".kvo-part"), std::string::npos) << name;
}

TEST(RecycleBinAcrossFileSystems, CopiesKeepTimesAndRemoveTheSource) {
  // Skip where a private mount namespace cannot be made; the tmpfs is mounted only inside it and
  // goes when the child ends.
  if (test_support::run("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "no private mount namespace here (unshare -m needs CAP_SYS_ADMIN)";
  TempDir dir;
  fs::create_directories(dir.path() / "bin");
  // The shell mounts the tmpfs over bin, then execs what run_child appends ("$0" "$@"), so the
  // child sees the mount.
  std::string mount = "unshare -m sh -c 'mount -t tmpfs -o size=2m tmpfs \"" +
                      (dir.path() / "bin").string() + "\" && exec \"$0\" \"$@\"'";
  int status = versions_test::run_child(mount, "RecycleBinChild.AcrossFileSystems", dir.path());
  auto log = read_file(dir / "child.log");
  EXPECT_EQ(status, 0) << log;
  // A skipped child would also exit 0, hence the check for one passed test.
  EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
}

}  // namespace
