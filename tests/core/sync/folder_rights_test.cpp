// Folders a pass makes on a local side take the rights of their folder on the other side, so a
// private source folder never turns into a target folder that every user may read.
#include <sys/stat.h>

#include "core/config/Config.h"
#include "core/crypto/Age.h"
#include "core/crypto/EncryptionKey.h"
#include "sides_fixture.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;
using KVO_Core::SyncFlags;
using KVO_Core::SyncItemType;
using test_support::mode_of;

class FolderRights : public TreeItem {
 protected:
  ~FolderRights() override {
    // The temporary folder must be removable.
    for (auto const& folder : {src / "ro", dst / "ro"})
      if (fs::exists(folder)) ::chmod(folder.c_str(), 0700);
    KVO_Core::Config::instance()->settings.update(
        [](KVO_Core::Settings& s) { s.EncryptionRecipient.clear(); });
  }

  // A folder of the given rights holding one file readable by all.
  void folder(std::string const& name, mode_t rights) {
    test_support::write_file(src / name / "file.txt", name);
    ::chmod((src / name / "file.txt").c_str(), 0644);
    ASSERT_EQ(::chmod((src / name).c_str(), rights), 0);
  }

  test_support::ScopedUmask umask{022};
  test_support::TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().c_str()};
};

TEST_F(FolderRights, FoldersMadeOnEitherSideTakeTheirCounterpartsRights) {
  auto const identity = KVO_Core::age::generate_identity();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(KVO_Core::encryption_key::adopt(*identity));
  struct {
    char const* name;
    bool two_way;
    bool encrypted;
  } const cases[] = {
      {"one-way", false, false},
      {"two-way", true, false},
      {"encrypted", false, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove_all(state_file);
    folder("private", 0700);
    folder("shared", 0755);
    folder("team/inner", 0700);
    ASSERT_EQ(::chmod((src / "team").c_str(), 0750), 0);
    folder("ro", 0555);
    ASSERT_EQ(::chmod(src.c_str(), 0700), 0);
    SyncFlags flags;
    flags.twoWaySync = c.two_way;
    flags.encryptTarget = c.encrypted;
    auto const it = item(flags);

    run(it);
    EXPECT_EQ(report.errors, std::vector<std::wstring>{});
    // The target's root is made by the pass too.
    EXPECT_EQ(mode_of(dst), 0700u);
    EXPECT_EQ(mode_of(dst / "private"), 0700u);
    EXPECT_EQ(mode_of(dst / "shared"), 0755u);
    EXPECT_EQ(mode_of(dst / "team"), 0750u);
    EXPECT_EQ(mode_of(dst / "team/inner"), 0700u);
    // The owner keeps what it needs to fill the folder.
    EXPECT_EQ(mode_of(dst / "ro"), 0755u);
    EXPECT_TRUE(fs::exists(dst / "ro/file.txt"));
    EXPECT_EQ(mode_of(dst / "private/file.txt"), 0644u);
    if (!c.two_way) continue;

    // A folder new in the target goes back to the source with its rights.
    test_support::write_file(dst / "back/deeper/file.txt", "back");
    ASSERT_EQ(::chmod((dst / "back/deeper").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dst / "back").c_str(), 0710), 0);
    run(it);
    EXPECT_EQ(report.errors, std::vector<std::wstring>{});
    EXPECT_EQ(mode_of(src / "back"), 0710u);
    EXPECT_EQ(mode_of(src / "back/deeper"), 0700u);
    EXPECT_EQ(test_support::read_file(src / "back/deeper/file.txt"), "back");
  }
}

// A file item whose target folder is missing makes it on the way down to the file; a folder
// item makes its target folder.
TEST_F(FolderRights, FoldersMadeForAFileOrFolderItemTakeTheSourceFoldersRights) {
  struct {
    char const* name;
    mode_t source;
    unsigned made;
  } const cases[] = {
      {"private", 0700, 0700},
      {"group", 0750, 0750},
      {"shared", 0755, 0755},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    folder(c.name, c.source);
    auto const target = dir / "out" / c.name / "x/y/file.txt";
    KVO_Core::SyncItem const file_item(Utilities::util::string_to_wstring(c.name),
                                       SyncItemType::File, w(src / c.name / "file.txt"), w(target),
                                       L"", KVO_Core::Exclusions{}, SyncFlags{}, {});
    run(file_item);
    EXPECT_EQ(report.errors, std::vector<std::wstring>{});
    EXPECT_EQ(test_support::read_file(target), c.name);
    EXPECT_EQ(mode_of(target.parent_path()), c.made);
    // Above the folder of the file: no more than the source folder's rights and the default.
    EXPECT_EQ(mode_of(dir / "out" / c.name), c.made & 0755);

    // A folder item's missing target takes the source folder's rights as well.
    auto const level = dir / "level" / c.name;
    run(KVO_Core::SyncItem(Utilities::util::string_to_wstring(c.name) + L" level",
                           SyncItemType::Directory, w(src / c.name), w(level), L"",
                           KVO_Core::Exclusions{}, SyncFlags{}, {}));
    EXPECT_EQ(report.errors, std::vector<std::wstring>{});
    EXPECT_EQ(test_support::read_file(level / "file.txt"), c.name);
    EXPECT_EQ(mode_of(level), c.made);
  }
}

// Over SFTP, where the files' rights are kept both ways, the folders' are too.
TEST_F(FolderRights, FoldersMadeUpToOrDownFromAnSftpServerTakeTheirCounterpartsRights) {
  sides_test::SftpBackend const side;
  if (!side.problem().empty()) GTEST_SKIP() << side.problem();
  std::wstring const remote_root = side.root();
  fs::path const on_server = Utilities::to_path(remote_root.substr(remote_root.find(L':') + 1));
  struct {
    char const* name;
    bool up;
  } const cases[] = {{"up", true}, {"down", false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove_all(state_file);
    // The side that is read, as it stands on disk.
    fs::path const read = c.up ? src : on_server / "from";
    fs::path const written = c.up ? on_server / "to" : dst;
    for (auto const& [name, rights] : std::vector<std::pair<std::string, mode_t>>{
             {"private", 0700}, {"shared", 0755}, {"team/inner", 0700}}) {
      test_support::write_file(read / name / "file.txt", name);
      ::chmod((read / name / "file.txt").c_str(), 0644);
      ASSERT_EQ(::chmod((read / name).c_str(), rights), 0);
    }
    ASSERT_EQ(::chmod((read / "team").c_str(), 0750), 0);
    ASSERT_EQ(::chmod(read.c_str(), 0700), 0);
    std::wstring const remote = remote_root + (c.up ? L"/to" : L"/from");
    KVO_Core::SyncItem const it(Utilities::util::string_to_wstring(c.name), SyncItemType::Tree,
                                c.up ? w(src) : remote, c.up ? remote : w(dst), L"",
                                KVO_Core::Exclusions{}, SyncFlags{}, {});
    run(it);
    EXPECT_EQ(report.errors, std::vector<std::wstring>{});
    EXPECT_EQ(test_support::read_file(written / "team/inner/file.txt"), "team/inner");
    EXPECT_EQ(mode_of(written), 0700u);
    EXPECT_EQ(mode_of(written / "private"), 0700u);
    EXPECT_EQ(mode_of(written / "shared"), 0755u);
    EXPECT_EQ(mode_of(written / "team"), 0750u);
    EXPECT_EQ(mode_of(written / "team/inner"), 0700u);
  }
}

}  // namespace
