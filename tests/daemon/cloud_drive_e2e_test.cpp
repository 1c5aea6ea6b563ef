// The real service keeping a local folder and a folder on a loopback OneDrive or Dropbox in step
// both ways, a store that answers "too many requests" ending the run with nothing deleted, and a
// local name these stores cannot hold left alone on both sides with one line.
#include <set>

#include "service_fixture.h"
#include "support/fake_store.h"

namespace {

using namespace service_test;

// The configuration of the items with the account "drive" on the store at `url` added.
std::string with_account(std::string text, std::string const& store, std::string const& url) {
  std::string const kind = store == "onedrive" ? "oneDrive" : "dropbox";
  std::string const account = R"({"name": "drive", "host": "", "user": "", "port": "443", )"
                              R"("hostKey": "", "password": "refresh-token", "url": ")" +
                              url + R"(", ")" + kind + R"(": "true"})";
  text.insert(text.find("\n  \"Syncitems\""), "\n  \"SshAccounts\": [" + account + "],");
  return text;
}

// The account and the two-way tree item between `local` and the store's folder "/sync".
std::string drive_config(std::string const& store, std::string const& url, fs::path const& local,
                         std::string const& extra_settings = "") {
  Item item = tree_item("drive-item", local, "drive:/sync", true, R"(, "syncDeletions": "true")");
  std::string text = with_account(config_json({item}, extra_settings), store, url);
  std::string const target = "\"target\": \"drive:";
  text.insert(text.find(target), "\"targetType\": \"ssh\", ");
  return text;
}

// The account and a one-way tree item from the store's folder "/sync" to `local`.
std::string from_store_config(std::string const& store, std::string const& url,
                              fs::path const& local) {
  std::string text =
      with_account(config_json({tree_item("drive-item", "drive:/sync", local)}), store, url);
  std::string const source = "\"source\": \"drive:";
  text.insert(text.find(source), "\"sourceType\": \"ssh\", ");
  return text;
}

class DriveSync : public Service, public ::testing::WithParamInterface<char const*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started()) << "the fake store did not start";
#ifndef PELLI_TEST_ENDPOINTS
    FAIL() << "the service keeps its compiled-in token endpoints: configure the tests with "
              "-DPELLI_TEST_ENDPOINTS=ON";
#endif
  }
  std::string url() const {
    return server.address(std::string(GetParam()) == "onedrive" ? "/v1.0" : "/2");
  }
  fs::path remote() const { return server.root() / "sync"; }
  // Starts the service on the item between `local` and an existing store folder.
  void start_on(fs::path const& local) {
    fs::create_directories(remote());
    write_config(drive_config(GetParam(), url(), local));
    start();
  }

  test_support::TempDir server_dir;
  test_support::FakeStore server{server_dir.path() / "server", GetParam()};
  // The service moves the providers' token and content endpoints to the fake store.
  test_support::ScopedEnv endpoints{"PELLI_TEST_OAUTH_BASE", server.address().c_str()};
};

TEST_P(DriveSync, BothSidesFollowEachOther) {
  fs::path const local = files / "local";
  test_support::write_file(local / "a.txt", "alpha");
  test_support::write_file(local / "sub \xC3\xA9/b #1.txt", "beta");
  test_support::write_file(remote() / "c%.txt", "gamma");
  write_config(drive_config(GetParam(), url(), local));
  start();
  ASSERT_TRUE(eventually([&] { return tree_of(local) == tree_of(remote()); }, 30s))
      << log() << "\nremote: " << tree_of(remote()).size();
  EXPECT_EQ(test_support::read_file(local / "c%.txt"), "gamma");

  // A change on the store comes back; a local deletion goes over.
  test_support::write_file(remote() / "d.txt", "delta");
  fs::remove(local / "a.txt");
  EXPECT_TRUE(eventually(
      [&] { return fs::exists(local / "d.txt") && !fs::exists(remote() / "a.txt"); }, 30s))
      << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_P(DriveSync, ABusyStoreEndsTheRunAndNothingIsDeleted) {
  fs::path const local = files / "local";
  test_support::write_file(local / "a.txt", "alpha");
  test_support::write_file(local / "sub/b.txt", "beta");
  start_on(local);
  ASSERT_TRUE(eventually([&] { return tree_of(local) == tree_of(remote()); }, 30s)) << log();
  // Every listing is refused from now on; a pass must not take the store's files as deleted.
  std::string const listing = std::string(GetParam()) == "onedrive" ? "children" : "list_folder";
  server.set_faults(R"([{"path": ")" + listing + R"(", "times": 100000, "status": 429}])");
  std::size_t const before = server.requests().size();
  ASSERT_TRUE(eventually([&] { return server.requests().size() > before + 4; }, 30s)) << log();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(fs::exists(local / "a.txt"));
  EXPECT_TRUE(fs::exists(local / "sub/b.txt"));
  EXPECT_TRUE(fs::exists(remote() / "a.txt"));
  EXPECT_TRUE(fs::exists(remote() / "sub/b.txt"));
  for (std::string const& line : server.requests()) {
    EXPECT_EQ(line.find("\"DELETE\""), std::string::npos) << line;
    EXPECT_EQ(line.find("delete_v2"), std::string::npos) << line;
  }
  // The run ended at the refused listing, saying why.
  std::string const error = status_of("drive-item")["first_error"];
  EXPECT_NE(error.find("The server is unavailable"), std::string::npos) << error;
  EXPECT_NE(error.find("remaining files were skipped"), std::string::npos) << error;
  EXPECT_EQ(terminate(), 0);
}

// The store refuses the first access token it handed out, as after a revocation, and that token
// is the one the reachability probe of a store-to-local item sends first: the probe drops it and
// asks once more with a new one, so the item runs instead of staying unreachable.
TEST_P(DriveSync, AProbeRefusedTokenIsReplacedAndTheItemRuns) {
  fs::path const local = files / "local";
  fs::create_directories(local);
  test_support::write_file(remote() / "a.txt", "alpha");
  server.set_config(R"({"revoked_upto": 1})");
  write_config(from_store_config(GetParam(), url(), local));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local / "a.txt"); }, 30s)) << log();
  EXPECT_EQ(test_support::read_file(local / "a.txt"), "alpha");
  EXPECT_EQ(log().find("not reachable"), std::string::npos) << log();
  EXPECT_EQ(terminate(), 0);
}

// Every token refused: the failure line names the store's kind and the account, and says the
// login was refused.
TEST_P(DriveSync, ARefusedLoginNamesTheStoreAndTheAccount) {
  fs::path const local = files / "local";
  test_support::write_file(local / "a.txt", "alpha");
  fs::create_directories(remote());
  server.set_config(R"({"revoked_upto": 1000000})");
  write_config(drive_config(GetParam(), url(), local));
  start();
  ASSERT_TRUE(eventually([&] { return !status_of("drive-item")["first_error"].empty(); }, 30s))
      << log();
  std::string const kind = std::string(GetParam()) == "onedrive" ? "OneDrive" : "Dropbox";
  EXPECT_NE(log().find(kind + " account drive: drive:/sync"), std::string::npos) << log();
  EXPECT_NE(log().find("refused the login of account drive"), std::string::npos) << log();
  EXPECT_EQ(log().find("WebDAV"), std::string::npos) << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_P(DriveSync, ANameTheStoreCannotHoldIsLeftAloneWithOneLine) {
  fs::path const local = files / "local";
  test_support::write_file(local / "a\\b.txt", "backslashed");
  test_support::write_file(local / "fine.txt", "fine");
  start_on(local);
  ASSERT_TRUE(eventually([&] { return fs::exists(remote() / "fine.txt"); }, 30s)) << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  EXPECT_EQ(tree_of(remote()), (std::map<std::string, std::string>{{"fine.txt", "fine"}}));
  EXPECT_EQ(test_support::read_file(local / "a\\b.txt"), "backslashed");
  EXPECT_EQ(log_count("Entry whose name the other side cannot hold skipped in " + local.string() +
                      " - a\\b.txt\n"),
            1u)
      << log();
  EXPECT_EQ(status_of("drive-item")["errors"], "0") << log();
  EXPECT_EQ(terminate(), 0);
}

// Another device writes the name the service is uploading to, a new name and then a remembered
// pair: the upload does not take the name, and the next pass keeps both files on both sides.
TEST_P(DriveSync, AFileAnotherClientWritesDuringAnUploadIsKept) {
  fs::path const local = files / "local";
  fs::create_directories(local);
  fs::create_directories(remote());
  std::string const theirs = "another device's file\n";
  auto const kept_everywhere = [&](std::string const& stem, std::string const& ours) {
    std::multiset<std::size_t> here;
    std::multiset<std::size_t> there;
    for (auto const& [name, content] : tree_of(local))
      if (name.starts_with(stem)) here.insert(content == ours ? 1 : content == theirs ? 2 : 0);
    for (auto const& [name, content] : tree_of(remote()))
      if (name.starts_with(stem)) there.insert(content == ours ? 1 : content == theirs ? 2 : 0);
    return here == std::multiset<std::size_t>{1, 2} && there == here;
  };
  // Pieces go up at 2 MiB/s: ten seconds for another device to write meanwhile, however busy the
  // machine.
  write_config(drive_config(GetParam(), url(), local, R"(, "TransferLimitKB": "2048")"));
  std::string const piece =
      std::string(GetParam()) == "onedrive" ? "/upload/" : "upload_session/start";
  for (bool const remembered : {false, true}) {
    std::string const name = remembered ? "pair.bin" : "new.bin";
    SCOPED_TRACE(name);
    std::string const ours(20 << 20, remembered ? 'P' : 'N');
    if (remembered) {
      test_support::write_file(local / name, "as synchronised\n");
      fs::last_write_time(local / name, fs::file_time_type::clock::now() - 1h);
      // Copied and verified: the pair is remembered before the local file changes again.
      std::string const copied = "Copied " + (local / name).string() + " to drive:/sync/" + name;
      ASSERT_TRUE(eventually([&] { return log_count(copied) >= 1; }, 60s)) << log();
    }
    server.forget_requests();
    test_support::write_file(local / name, ours);
    fs::last_write_time(local / name, fs::file_time_type::clock::now() - 30min);
    if (!remembered) start();
    ASSERT_TRUE(eventually(
        [&] {
          for (std::string const& request : server.requests())
            if (request.find(piece) != std::string::npos) return true;
          return false;
        },
        60s))
        << log();
    test_support::write_file(remote() / name, theirs);
    EXPECT_TRUE(eventually([&] { return kept_everywhere(name.substr(0, 3), ours); }, 180s))
        << log();
  }
  EXPECT_EQ(terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Stores, DriveSync, ::testing::Values("onedrive", "dropbox"));

}  // namespace
