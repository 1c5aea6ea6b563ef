// A drive taken out between two runs of the command, each a process of its own that never saw
// the drive mounted: its mount point is left as a bare folder of the disk below, which must be
// neither filled as the backup nor taken for a source whose files were all deleted.
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"
#include "support/scoped_mount.h"

namespace {

using namespace frontend_test;

class DriveOut : public FrontEnd {};

// The first line a shell command prints; empty when it fails.
std::string shell_line(std::string const& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"),
                                             ::pclose);
  if (!pipe) return {};
  std::array<char, 256> line{};
  if (!std::fgets(line.data(), line.size(), pipe.get())) return {};
  std::string text(line.data());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool shell(std::string const& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Loop devices attached by a test, detached at its end.
struct LoopDevices {
  std::vector<std::string> attached;
  std::string attach(fs::path const& image) {
    std::string device = shell_line("losetup -f --show " + test_support::shell_quoted(image));
    if (!device.empty()) attached.push_back(device);
    return device;
  }
  ~LoopDevices() {
    for (std::string const& device : attached) shell("losetup -d " + device);
  }
};

TEST_F(DriveOut, ARunWithTheDriveOutTouchesNeitherSideAndSaysSo) {
  struct Case {
    char const* drive_side;
    bool source_on_drive;
  };
  for (Case const& c : {Case{"source", true}, Case{"target", false}}) {
    SCOPED_TRACE(c.drive_side);
    fs::path const base = files.path() / c.drive_side;
    test_support::ScopedTmpfs drive(base / "drive");
    if (!drive.ok()) GTEST_SKIP() << drive.error();
    fs::path const source = c.source_on_drive ? drive.path() : base / "src";
    fs::path const target = c.source_on_drive ? base / "backup" : drive.path();
    for (int i = 0; i < 9; ++i)
      test_support::write_file(source / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    fs::create_directories(target);
    Item card = tree_item("card", source, target, false, R"(, "syncDeletions": "true")");
    card.cycle = "30";
    write_config(config_with_bin({card}));
    Outcome const first = cli({"run", "card"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_EQ(names_in(target).size(), 9u);
    auto const backup = tree_of(c.source_on_drive ? target : source);

    ASSERT_EQ(::umount2(drive.path().c_str(), MNT_DETACH), 0);
    if (!c.source_on_drive) test_support::write_file(source / "new.txt", "new");
    Outcome const run = cli({"run", "card"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("is not on the drive it was on at the last pass (then mounted at " +
                           drive.path().string()),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("Not reachable"), std::string::npos) << run.out;
    EXPECT_EQ(names_in(drive.path()), std::vector<std::string>{}) << "written onto the disk below";
    if (c.source_on_drive) {
      EXPECT_EQ(tree_of(target), backup) << "the backup was emptied";
    }
    EXPECT_EQ(names_in(bin()), std::vector<std::string>{});

    Outcome const status = cli({"status", "card"});
    EXPECT_EQ(status.status, 1) << status.out;
    EXPECT_NE(status.out.find("card: Not reachable"), std::string::npos) << status.out;
  }
}

// An XFS file system (its id follows the device number) attached under one loop number and then
// under another is the same drive; another XFS file system made on the first loop device (another
// card in the same reader) is not, and neither side is touched until the person accepts it.
TEST_F(DriveOut, ADriveIsKnownByItsFileSystemNotByItsDeviceNumber) {
  std::string const no_namespace = test_support::private_mount_namespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  fs::path const image = files.path() / "card.xfs";
  if (!shell("truncate -s 320M " + test_support::shell_quoted(image) + " && mkfs.xfs -q " +
             test_support::shell_quoted(image)))
    GTEST_SKIP() << "mkfs.xfs cannot make an XFS image";
  LoopDevices loops;
  fs::path const card = files.path() / "card";
  fs::create_directories(card);
  std::string const first = loops.attach(image);
  if (first.empty() || !shell("mount " + first + " " + test_support::shell_quoted(card)))
    GTEST_SKIP() << "cannot mount an XFS image on a loop device";
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } const unmount{card};

  fs::path const source = files.path() / "lap";
  for (int i = 0; i < 4; ++i)
    test_support::write_file(source / ("doc" + std::to_string(i) + ".txt"),
                             "mine " + std::to_string(i));
  Item item = tree_item("card", source, card, true, R"(, "syncDeletions": "true")");
  item.cycle = "30";
  write_config(config_with_bin({item}));
  ASSERT_EQ(cli({"run", "card"}).status, 0);
  auto const mine = tree_of(source);

  // The same card, plugged in again under another loop number.
  ASSERT_EQ(::umount2(card.c_str(), 0), 0);
  std::string const second = loops.attach(image);
  ASSERT_FALSE(second.empty());
  ASSERT_NE(second, first);
  ASSERT_TRUE(shell("mount " + second + " " + test_support::shell_quoted(card)));
  test_support::write_file(source / "new.txt", "new");
  Outcome const same = cli({"run", "card"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(fs::exists(card / "new.txt")) << same.err;
  fs::remove(source / "new.txt");
  EXPECT_EQ(cli({"run", "card"}).status, 0);
  auto const binned = tree_of(bin());

  // Another card in the reader the first pass found it in: the device number of that pass,
  // another file system.
  ASSERT_EQ(::umount2(card.c_str(), 0), 0);
  ASSERT_TRUE(shell("mkfs.xfs -q -f " + first + " && mount " + first + " " +
                    test_support::shell_quoted(card)));
  test_support::write_file(card / "doc0.txt", "the other card's");
  test_support::write_file(card / "photo.jpg", "photo");
  auto const other = tree_of(card);
  Outcome const refused = cli({"run", "card"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("pellimoravin item accept-drive card"), std::string::npos)
      << refused.err;
  EXPECT_EQ(tree_of(source), mine) << "the local files were changed";
  EXPECT_EQ(tree_of(card), other) << "the other card was changed";
  EXPECT_EQ(tree_of(bin()), binned);

  // Accepted: a first pass that deletes nothing on either side.
  Outcome const accepted = cli({"item", "accept-drive", "card"});
  EXPECT_EQ(accepted.status, 0) << accepted.out << accepted.err;
  Outcome const after = cli({"run", "card"});
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_EQ(tree_of(bin()), binned);
  for (auto const& name : {"doc0.txt", "doc1.txt", "doc2.txt", "doc3.txt", "photo.jpg"}) {
    EXPECT_TRUE(fs::exists(source / name)) << name;
    EXPECT_TRUE(fs::exists(card / name)) << name;
  }
}

// A folder below /mnt that a drive is mounted on, seen while the drive is out: nothing is added,
// accepted or written onto the disk below it, whatever the person types or the status remembers.
TEST_F(DriveOut, AFolderThatADriveIsMountedOnIsNotTakenForTheDriveWhileItIsOut) {
  std::string const no_namespace = test_support::private_mount_namespace();
  if (!no_namespace.empty()) GTEST_SKIP() << no_namespace;
  fs::path const place = fs::path("/mnt") / ("pelli-test-" + std::to_string(::getpid()));
  fs::path const stick = place / "STICK";
  fs::create_directories(stick);
  struct Remove {
    fs::path dir;
    ~Remove() {
      ::umount2((dir / "STICK").c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } const remove{place};
  if (shell_line("findmnt -n -o TARGET -T " + stick.string()) != "/")
    GTEST_SKIP() << "/mnt is not on the system disk";
  fs::path const source = files.path() / "lap";
  for (int i = 1; i <= 5; ++i)
    test_support::write_file(source / ("d" + std::to_string(i)), std::to_string(i));
  write_config(config_with_bin({}));

  Outcome const added =
      cli({"item", "add", "stick", "--type", "Verzeichnisbaum", "--source", source.string(),
           "--target", stick.string(), "--twoWaySync", "true", "--syncDeletions", "true"});
  EXPECT_NE(added.status, 0) << added.out << added.err;
  EXPECT_NE(added.err.find("no drive is mounted there now"), std::string::npos) << added.err;
  EXPECT_EQ(names_in(stick), std::vector<std::string>{});

  // Written by hand, it is not reachable until the drive is in.
  Item item = tree_item("stick", source, stick, true, R"(, "syncDeletions": "true")");
  item.cycle = "30";
  write_config(config_with_bin({item}));
  Outcome const out = cli({"run", "stick"});
  EXPECT_EQ(out.status, 1) << out.out << out.err;
  EXPECT_NE(out.out.find("Not reachable"), std::string::npos) << out.out;
  EXPECT_NE(out.err.find("no drive is mounted there"), std::string::npos) << out.err;
  EXPECT_EQ(names_in(stick), std::vector<std::string>{}) << "written onto the disk below";

  // The drive is not taken while it is out: that would tie the item to the disk below.
  Outcome const accepted = cli({"item", "accept-drive", "stick"});
  EXPECT_EQ(accepted.status, 1) << accepted.out << accepted.err;
  EXPECT_NE(accepted.err.find("The drive is not mounted: " + stick.string()), std::string::npos)
      << accepted.err;
  EXPECT_EQ(status_of("stick")["target_volume"], "");
  // A status that remembers the disk below (so written before) is no reason to fill it.
  std::string const recorded = test_support::read_file(status_file("stick"));
  test_support::write_file(status_file("stick"), recorded + "target_volume\tdev:8:1 /\n");
  Outcome const remembered = cli({"run", "stick"});
  EXPECT_EQ(remembered.status, 1) << remembered.out << remembered.err;
  EXPECT_EQ(names_in(stick), std::vector<std::string>{}) << "written onto the disk below";
  test_support::write_file(status_file("stick"), recorded);

  test_support::ScopedTmpfs drive(stick);
  ASSERT_TRUE(drive.ok()) << drive.error();
  Outcome const in = cli({"run", "stick"});
  EXPECT_EQ(in.status, 0) << in.out << in.err;
  EXPECT_EQ(names_in(stick).size(), 5u);
  EXPECT_EQ(names_in(source).size(), 5u);
  EXPECT_EQ(names_in(bin()), std::vector<std::string>{});

  // --create makes a missing folder, never the drive's place on the disk below.
  fs::path const data = place / "DATA";
  fs::create_directories(data);
  fs::path const papers = files.path() / "papers";
  test_support::write_file(papers / "p1", "p1");
  Outcome const kept = cli({"item", "add", "data", "--type", "Verzeichnisbaum", "--source",
                            papers.string(), "--target", data.string(), "--create"});
  EXPECT_EQ(kept.status, 1) << kept.out << kept.err;
  EXPECT_NE(kept.err.find("no drive is mounted there now"), std::string::npos) << kept.err;
  EXPECT_EQ(names_in(data), std::vector<std::string>{});

  // With nothing remembered there is nothing to accept, and it says so.
  fs::path const mine = files.path() / "mine";
  fs::create_directories(mine);
  write_config(config_with_bin({item, tree_item("local", papers, mine)}));
  Outcome const nothing = cli({"item", "accept-drive", "local"});
  EXPECT_EQ(nothing.status, 0) << nothing.out << nothing.err;
  EXPECT_NE(nothing.out.find("nothing to accept"), std::string::npos) << nothing.out;
  EXPECT_FALSE(fs::exists(status_file("local")));
}

// A status file written before drives were known by their own id holds the kernel's: the drive
// it names is still taken, and remembered by its own id from then on; another one is not.
TEST_F(DriveOut, ADriveRememberedByTheKernelsIdIsStillKnown) {
  fs::path const stick = files.path() / "stick";
  test_support::ScopedExt4 drive(stick);
  if (!drive.ok()) GTEST_SKIP() << drive.error();
  struct statfs fs_info {};
  ASSERT_EQ(::statfs(stick.c_str(), &fs_info), 0);
  unsigned id[2] = {};
  std::memcpy(id, &fs_info.f_fsid, sizeof id);
  char kernel_id[64];
  std::snprintf(kernel_id, sizeof kernel_id, "fsid:%08x%08x", id[0], id[1]);
  fs::path const source = files.path() / "lap";
  test_support::write_file(source / "a.txt", "a");
  Item item = tree_item("stick", source, stick, false, R"(, "syncDeletions": "true")");
  item.cycle = "30";
  write_config(config_with_bin({item}));
  ASSERT_EQ(cli({"run", "stick"}).status, 0);
  ASSERT_EQ(status_of("stick")["target_volume"].rfind("uuid:", 0), 0u)
      << status_of("stick")["target_volume"];

  struct Case {
    std::string remembered;
    int status;
  };
  for (Case const& c : {Case{kernel_id, 0}, Case{"fsid:00000000deadbeef", 1}}) {
    SCOPED_TRACE(c.remembered);
    std::string const text = test_support::read_file(status_file("stick"));
    test_support::write_file(status_file("stick"),
                             std::regex_replace(text, std::regex("target_volume\t[^ ]*"),
                                                "target_volume\t" + c.remembered));
    std::string const name = "new" + std::to_string(c.status) + ".txt";
    test_support::write_file(source / name, c.remembered);
    Outcome const run = cli({"run", "stick"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_EQ(fs::exists(stick / name), c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(status_of("stick")["target_volume"].rfind("uuid:", 0), 0u);
    }
  }
}

}  // namespace
