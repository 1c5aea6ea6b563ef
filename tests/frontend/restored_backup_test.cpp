// A one-way backup with versions onto each remote kind, run by the command: a source replaced by
// a file from an archive, dated before the copy on the server, reaches the server and the copy it
// replaces is kept as a version; a copy that another client changed on the server stays.
#include "frontend/frontend_fixture.h"
#include "frontend/server_stores.h"

namespace {

using namespace frontend_test;

class RestoredBackup : public FrontEnd, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override { ASSERT_EQ(store->problem(), ""); }

  fs::path src() const { return files / "data"; }
  // Written as `cp -p` or `tar x` leave a file taken from an archive: dated June 2021.
  void from_archive(std::string const& relative, std::string const& content) const {
    test_support::write_file(src() / relative, content);
    fs::last_write_time(src() / relative,
                        std::chrono::file_clock::from_sys(std::chrono::sys_seconds{
                            std::chrono::sys_days{std::chrono::year{2021} / 6 / 1} + 12h}));
  }
  // The item "up" from src() to the store's folder, keeping three versions.
  void configure() {
    std::string config = config_with_accounts(
        {tree_item("up", src(), store->target(), false, R"(, "syncDeletions": "true")")},
        store->accounts());
    std::string const off = R"("fatherSonPrinciple": "false")";
    config.replace(config.find(off), off.size(),
                   R"("fatherSonPrinciple": "true", "maxGenerations": "3")");
    write_config(config);
  }
  // One pass by the command; its summary line.
  std::string pass() const {
    Outcome const run = cli({"run", "up"});
    EXPECT_EQ(run.status, 0) << run.out << run.err << log();
    return run.out;
  }

  std::unique_ptr<Store> store = GetParam().make();
};

TEST_P(RestoredBackup, AnArchivedFileReachesTheServerAndAServerEditStays) {
  std::string const first = "the first version, longer than the one from the archive\n";
  test_support::write_file(src() / "d2/f0.txt", first);
  test_support::write_file(src() / "d2/f1.txt", "ours");
  test_support::write_file(src() / "top.txt", "top");
  configure();
  EXPECT_NE(pass().find("3 copied"), std::string::npos);
  ASSERT_EQ(store->read("d2/f0.txt"), first);

  from_archive("d2/f0.txt", "REPLACED content from archive\n");
  EXPECT_NE(pass().find(" 1 copied"), std::string::npos);
  EXPECT_EQ(store->read("d2/f0.txt"), "REPLACED content from archive\n") << log();
  EXPECT_EQ(store->read("d2/f0.txt.bak.1"), first);
  EXPECT_NE(pass().find(" 0 copied"), std::string::npos) << "a pass with nothing changed copied";

  // Replaced on the server by another client: neither an archived source nor a later pass
  // overwrites it.
  store->overwrite("d2/f1.txt", "theirs, edited there");
  from_archive("d2/f1.txt", "ours, from an archive");
  pass();
  pass();
  EXPECT_EQ(store->read("d2/f1.txt"), "theirs, edited there") << log();
  EXPECT_EQ(store->read("d2/f1.txt.bak.1"), std::nullopt);
  EXPECT_EQ(store->read("d2/f0.txt"), "REPLACED content from archive\n");
}

// On a store that keeps the times it is sent, a backup whose copies the item's state does not
// name (made before it kept them, or its state lost): a copy that still equals its source is taken
// as the service's own.
class KeptTimesBackup : public RestoredBackup {};

TEST_P(KeptTimesBackup, AnEqualCopyWithoutARecordTakesAnArchivedFileToo) {
  test_support::write_file(src() / "f0.txt", "the first version\n");
  configure();
  EXPECT_NE(pass().find("1 copied"), std::string::npos);
  fs::remove_all(data_dir() / "state");
  EXPECT_NE(pass().find(" 0 copied"), std::string::npos);
  from_archive("f0.txt", "from the archive\n");
  EXPECT_NE(pass().find(" 1 copied"), std::string::npos);
  EXPECT_EQ(store->read("f0.txt"), "from the archive\n") << log();
  EXPECT_EQ(store->read("f0.txt.bak.1"), "the first version\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, RestoredBackup, ::testing::Values(SFTP, WEBDAV, S3), kind_name);
INSTANTIATE_TEST_SUITE_P(Kinds, KeptTimesBackup, ::testing::Values(SFTP, S3), kind_name);

}  // namespace
