// preview takes the decisions its run takes: the same checks of the roots and sides, the same
// failures of a server, the same walk of a remote target and the same mass-deletion guard with
// the same counts, with the same exit status.
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"
#include "support/hostile_http.h"
#include "support/webdav_server.h"

namespace {

using namespace frontend_test;

class PreviewAsRun : public FrontEnd {
 public:
  // Each sets up an item that one pass already synchronised, then changes what the row is
  // about; the item's name.
  std::string emptied_two_way_target() {
    for (char const* name : {"a.txt", "b.txt", "c.txt"})
      test_support::write_file(source() / name, name);
    add_local_item({"--twoWaySync", "true"});
    fs::remove_all(target());
    fs::create_directories(target());
    return "item";
  }
  std::string few_deletions() { return mirror_with_deletions(12); }
  std::string mass_deletion() { return mirror_with_deletions(16); }
  std::string remote_folder_deleted_by_another_client() {
    add_webdav_item();
    fs::remove_all(dav->root() / "bak/d2");
    return "item";
  }
  std::string server_not_running() {
    add_webdav_item();
    return changed_then_served_from("http://127.0.0.1:1/dav/");
  }
  std::string server_unavailable() {
    add_webdav_item();
    hostile.emplace(files / "hostile", 503, "busy");
    EXPECT_TRUE(hostile->started());
    return changed_then_served_from("http://127.0.0.1:" + std::to_string(hostile->port()) +
                                    "/dav/");
  }
  std::string password_refused() {
    add_webdav_item();
    test_support::write_file(source() / "d1/f0.txt", "changed");
    EXPECT_EQ(cli({"account", "set", "wd", "--password", "--no-check"}, "wrong\n").status, 0);
    return "item";
  }
  std::string sftp_not_reachable() {
    test_support::write_file(source() / "a.txt", "a");
    EXPECT_EQ(cli({"account", "add", "sftp", "box", "--host", "127.0.0.1", "--port", "1", "--user",
                   "root", "--no-check"},
                  "secret\n")
                  .status,
              0);
    EXPECT_EQ(cli({"item", "add", "item", "--type", "Verzeichnisbaum", "--source",
                   source().string(), "--target", "box:/tmp/nowhere", "--SyncCycle", "3600"})
                  .status,
              0);
    return "item";
  }

 protected:
  fs::path source() const { return files / "src"; }
  fs::path target() const { return files / "dst"; }

  void add_local_item(std::vector<std::string> const& flags) {
    fs::create_directories(target());
    std::vector<std::string> args{"item",
                                  "add",
                                  "item",
                                  "--type",
                                  "Verzeichnisbaum",
                                  "--source",
                                  source().string(),
                                  "--target",
                                  target().string(),
                                  "--syncDeletions",
                                  "true",
                                  "--SyncCycle",
                                  "3600"};
    args.insert(args.end(), flags.begin(), flags.end());
    ASSERT_EQ(cli(args).status, 0);
    Outcome const first = cli({"run", "item"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }

  // A one-way mirror of 30 files that carries deletions, `deleted` of them deleted since.
  std::string mirror_with_deletions(int deleted) {
    for (int i = 0; i < 30; ++i)
      test_support::write_file(source() / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
    add_local_item({});
    for (int i = 0; i < deleted; ++i) fs::remove(source() / ("f" + std::to_string(i) + ".txt"));
    return "item";
  }

  // A one-way backup of two folders (5 and 30 files) onto the WebDAV server, synchronised.
  void add_webdav_item() {
    dav.emplace(files / "dav");
    ASSERT_TRUE(dav->started());
    for (int i = 0; i < 5; ++i)
      test_support::write_file(source() / ("d1/f" + std::to_string(i) + ".txt"), "one");
    for (int i = 0; i < 30; ++i)
      test_support::write_file(source() / ("d2/f" + std::to_string(i) + ".txt"), "two");
    ASSERT_EQ(cli({"account", "add", "webdav", "wd", "--url", dav->url(), "--user",
                   test_support::WebdavServer::user(), "--no-check"},
                  test_support::WebdavServer::password() + "\n")
                  .status,
              0);
    ASSERT_EQ(
        cli({"item", "add", "item", "--type", "Verzeichnisbaum", "--source", source().string(),
             "--target", "wd:/bak", "--syncDeletions", "true", "--SyncCycle", "3600"})
            .status,
        0);
    Outcome const first = cli({"run", "item"});
    ASSERT_EQ(first.status, 0) << first.out << first.err;
  }

  std::string changed_then_served_from(std::string const& url) {
    test_support::write_file(source() / "d1/f0.txt", "changed");
    EXPECT_EQ(cli({"account", "set", "wd", "--url", url, "--no-check"}).status, 0);
    return "item";
  }

  std::optional<test_support::WebdavServer> dav;
  std::optional<test_support::HostileHttp> hostile;
};

struct Row {
  char const* name;
  std::string (PreviewAsRun::*setup)();
  int status;                // of both
  std::string preview_says;  // on its output or its errors
  std::string run_says;
};

void PrintTo(Row const& row, std::ostream* out) { *out << row.name; }

class PreviewRows : public PreviewAsRun, public testing::WithParamInterface<Row> {};

TEST_P(PreviewRows, TellsWhatTheRunDoes) {
  Row const& row = GetParam();
  std::string const name = (this->*row.setup)();
  ASSERT_FALSE(HasFailure());
  Outcome const preview = cli({"preview", name});
  Outcome const run = cli({"run", name});
  std::string const previewed = preview.out + preview.err;
  std::string const ran = run.out + run.err;
  EXPECT_EQ(preview.status, row.status) << previewed;
  EXPECT_EQ(run.status, row.status) << ran;
  EXPECT_NE(previewed.find(row.preview_says), std::string::npos) << previewed;
  EXPECT_NE(ran.find(row.run_says), std::string::npos) << ran;
  // A pass that fails is no "nothing to do".
  if (row.status != 0) {
    EXPECT_EQ(previewed.find("Nothing to do"), std::string::npos) << previewed;
  } else {
    // The guard warns only where it refuses.
    EXPECT_EQ(previewed.find("Mass deletion"), std::string::npos) << previewed;
  }
}

std::string const refused =
    "Mass deletion refused for item: 16 of 30 files would be deleted; to delete them: "
    "pellimoravin run item --confirm-deletions";

INSTANTIATE_TEST_SUITE_P(
    Cases, PreviewRows,
    testing::Values(Row{"EmptiedTwoWayTarget", &PreviewAsRun::emptied_two_way_target, 1,
                        "is missing or empty although files were synchronised there before",
                        "is missing or empty although files were synchronised there before"},
                    Row{"FewDeletions", &PreviewAsRun::few_deletions, 0,
                        "deletions in the target: 12", "12 deleted"},
                    Row{"MassDeletion", &PreviewAsRun::mass_deletion, 1, refused, refused},
                    Row{"RemoteFolderDeletedByAnotherClient",
                        &PreviewAsRun::remote_folder_deleted_by_another_client, 0,
                        "copies to the target: 30", "30 copied"},
                    Row{"ServerNotRunning", &PreviewAsRun::server_not_running, 1,
                        "The connection to the server failed",
                        "The connection to the server failed"},
                    Row{"ServerUnavailable", &PreviewAsRun::server_unavailable, 1,
                        "The server is unavailable", "The server is unavailable"},
                    Row{"PasswordRefused", &PreviewAsRun::password_refused, 1,
                        "Authentication failed", "Authentication failed"},
                    Row{"SftpNotReachable", &PreviewAsRun::sftp_not_reachable, 1,
                        "Not reachable: ", "Not reachable: "}),
    [](auto const& info) { return std::string(info.param.name); });

}  // namespace
