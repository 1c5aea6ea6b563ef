// A drive taken out between two runs of the command, each a process of its own that never saw
// the drive mounted: its mount point is left as a bare folder of the disk below, which must be
// neither filled as the backup nor taken for a source whose files were all deleted.
#include <sys/mount.h>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"
#include "support/scoped_mount.h"

namespace {

using namespace frontend_test;

class DriveOut : public FrontEnd {};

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

}  // namespace
