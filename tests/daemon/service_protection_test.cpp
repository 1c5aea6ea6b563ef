// Sides on volumes of their own, seen by the running service. Write-protected sides: a read-only
// target is not run, nor is a two-way item with a read-only source, while a moving item with a
// read-only source copies without moving; each is one Error line and the first error of the
// item's status. A target volume that is unmounted is unreachable, not filled on the disk below;
// a source volume that is unmounted is unreachable, and its backup is kept.
#include <sys/mount.h>

#include "service_fixture.h"
#include "support/scoped_mount.h"

namespace {

using namespace service_test;

TEST_F(Service, WriteProtectedSidesAreReportedAndNotWrittenTo) {
  test_support::ScopedTmpfs volume(files / "ro");
  if (!volume.ok()) GTEST_SKIP() << volume.error();
  fs::path const ro = volume.path();
  test_support::write_file(files / "src/one/a.txt", "a");
  fs::create_directories(ro / "dst1");
  test_support::write_file(ro / "src2/b.txt", "b");
  test_support::write_file(ro / "src3/c.txt", "c");
  ASSERT_TRUE(volume.remount("ro"));
  auto const on_volume = tree_of(ro);

  struct Protected {
    Item item;
    std::string text;
    bool runs;
  };
  Item moving = tree_item("moving", ro / "src3", files / "dst/three");
  moving.moving = true;
  std::vector<Protected> const cases = {
      {tree_item("target", files / "src/one", ro / "dst1"),
       "Target is write-protected: " + (ro / "dst1").string(), false},
      {tree_item("twoway", ro / "src2", files / "dst/two", true),
       "Source is write-protected: " + (ro / "src2").string(), false},
      {moving,
       "Source is write-protected, files are copied but not moved: " + (ro / "src3").string(),
       true},
  };
  std::vector<Item> items;
  for (Protected const& c : cases) items.push_back(c.item);
  write_config(config_json(items));
  start();
  ASSERT_TRUE(eventually([&] { return tree_of(files / "dst/three") == tree_of(ro / "src3"); }))
      << log();
  ASSERT_TRUE(eventually([&] {
    for (Protected const& c : cases)
      if (!fs::exists(status_file(c.item.name))) return false;
    return true;
  })) << log();
  std::this_thread::sleep_for(1500ms);  // more passes: the line is not repeated

  for (Protected const& c : cases) {
    SCOPED_TRACE(c.item.name);
    EXPECT_EQ(log_count("Error\t" + c.text + "\n"), 1u) << log();
    auto status = status_of(c.item.name);
    EXPECT_EQ(status["reachable"], "1");
    EXPECT_EQ(status["first_error"], c.text);
    if (!c.runs) {
      EXPECT_EQ(status["errors"], "1");
      EXPECT_TRUE(tree_of(c.item.target).empty()) << "not run";
    }
  }
  EXPECT_EQ(tree_of(ro), on_volume);
  EXPECT_EQ(terminate(), 0);
}

// Disabled until the mount check can tell a vanished mount: it resolves a path below the empty
// mount point to the file system underneath, which is always mounted, so the pair stays reachable
// and the next pass copies the whole source onto that disk.
TEST_F(Service, UnmountedTargetVolumeIsUnreachableAndNotFilledBelow) {
  test_support::ScopedTmpfs volume(files / "vol");
  if (!volume.ok()) GTEST_SKIP() << volume.error();
  fs::path const source = files / "src/tree";
  fs::path const target = volume.path() / "backup";
  test_support::write_file(source / "a.txt", "a");
  test_support::write_file(source / "sub/b.txt", "b");
  write_config(config_json({tree_item("usb", source, target)}));
  start();
  ASSERT_TRUE(eventually([&] { return tree_of(target) == tree_of(source); })) << log();

  ASSERT_EQ(::umount2(volume.path().c_str(), MNT_DETACH), 0);
  EXPECT_TRUE(eventually([&] { return status_of("usb")["reachable"] == "0"; }, 20s)) << log();
  EXPECT_EQ(log_count("Warning\tSource or target not reachable: " + source.string() + " -> " +
                      target.string() + " (The drive is not mounted: " + target.string() + ")\n"),
            1u)
      << log();
  EXPECT_EQ(names_in(volume.path()), std::vector<std::string>{}) << "filled below the mount";
  EXPECT_EQ(terminate(), 0);
}

// The source's mount point stays behind as an empty folder: its files must not read as deleted,
// nor the pass as clean. Either the whole source is on the drive, or a folder of it is.
TEST_F(Service, UnmountedSourceVolumeIsUnreachableAndItsBackupKept) {
  struct Case {
    char const* name;
    fs::path drive;   // where the volume is mounted
    fs::path source;  // the item's source
  };
  fs::path const nested = files / "tree";
  std::vector<Case> const cases = {{"card", files / "card", files / "card"},
                                   {"nested", nested / "usb", nested}};
  std::vector<std::unique_ptr<test_support::ScopedTmpfs>> drives;
  std::vector<Item> items;
  for (Case const& c : cases) {
    drives.push_back(std::make_unique<test_support::ScopedTmpfs>(c.drive));
    if (!drives.back()->ok()) GTEST_SKIP() << drives.back()->error();
    for (int i = 0; i < 9; ++i)
      test_support::write_file(c.drive / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    items.push_back(tree_item(c.name, c.source, files / "backup" / c.name, false,
                              R"(, "syncDeletions": "true")"));
  }
  test_support::write_file(nested / "kept.txt", "kept");
  fs::create_directories(files / "backup");
  write_config(config_json(items));
  start();
  for (Case const& c : cases)
    ASSERT_TRUE(eventually([&] { return tree_of(files / "backup" / c.name) == tree_of(c.source); }))
        << log();
  auto const backup = tree_of(files / "backup");

  for (Case const& c : cases) ASSERT_EQ(::umount2(c.drive.c_str(), MNT_DETACH), 0);
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(eventually([&] { return status_of(c.name)["reachable"] == "0"; }, 20s)) << log();
    EXPECT_NE(
        status_of(c.name)["first_error"].find("The drive is not mounted: " + c.drive.string()),
        std::string::npos)
        << status_of(c.name)["first_error"];
  }
  EXPECT_EQ(tree_of(files / "backup"), backup);
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
