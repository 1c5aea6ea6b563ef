// A copy onto a drive that is pulled out: its staging file stays on the drive, and the record
// keeps naming it until a pass that reaches the drive again removes it.
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core/sync/state/StagingLeftovers.h"
#include "core/sync/transfer/Staging.h"
#include "support/scoped_mount.h"
#include "support/temp_dir.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"

namespace {

namespace fs = std::filesystem;
using Utilities::staging::Entry;
using Utilities::staging::Kind;

TEST(StagingUnplug, AStagingFileCutOffByAnUnplugIsRemovedOnceTheDriveIsBack) {
  test_support::TempDir dir;
  fs::path const stick = dir.path() / "stick";
  test_support::ScopedExt4 drive(stick);
  if (!drive.ok()) GTEST_SKIP() << drive.error();
  fs::path const record_file = dir.path() / "state" / "card.staging";
  fs::create_directories(record_file.parent_path());
  std::wstring staged;
  {
    Utilities::staging::Record record(record_file);
    Utilities::staging::Using using_record(record);
    {
      KVO_Core::Staging staging(Utilities::from_path(stick / "a-large.bin"));
      staged = staging.name();
      std::ofstream(staging.path(), std::ios::binary) << std::string(1 << 20, 'x');
      ASSERT_EQ(::umount2(stick.c_str(), MNT_DETACH), 0);
      // The copy fails here; the bare mount folder shows no such file.
    }
    EXPECT_TRUE(record.holds(Entry{Kind::Local, staged, {}}))
        << "a staging file on a drive that is out was taken for removed";
  }
  std::string const remount = "mount -o loop '" + (dir.path() / "stick.ext4").string() + "' '" +
                              stick.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(remount.c_str()), 0);
  ASSERT_TRUE(fs::exists(Utilities::to_path(staged))) << "the drive lost the file";

  Utilities::staging::Record again(record_file);
  KVO_Core::clear_staging_leftovers(again, {{Utilities::from_path(stick), false, false}});
  EXPECT_FALSE(fs::exists(Utilities::to_path(staged))) << "left on the drive for good";
}

}  // namespace
