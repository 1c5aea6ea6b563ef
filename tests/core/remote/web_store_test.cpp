// The remote operations on a WebDAV account: routed to the web store, failures turned into
// reasons, nothing thrown.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "../sync/engine_fixture.h"
#include "core/config/Config.h"
#include "core/remote/RemoteOps.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "support/hostile_http.h"
#include "support/sftp_server.h"
#include "support/temp_dir.h"
#include "support/webdav_server.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace remote_test {
namespace {

namespace fs = std::filesystem;
using namespace KVO_Core;
using test_support::read_file;
using test_support::write_file;
using Utilities::FilesystemUtil::FileInfoResult;

// Each test gets a fresh temporary folder with a loopback WebDAV server under it, registered as
// the account "web". Every account added through add() is remembered and removed again in
// TearDown, so none outlives its test in the Config singleton.
class WebStoreRemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.started()) << "the loopback Apache did not start";
    add("web", server.url());
  }
  void TearDown() override {
    // A fresh snapshot is taken for each name because removing by index shifts the positions of
    // the accounts after it. Only the first account with that name is removed.
    for (std::string const& name : added_) {
      auto const all = Config::instance()->ssh_accounts_snapshot();
      for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i].name() == name) {
          Config::instance()->remove_ssh_account(i);
          break;
        }
    }
  }

  // A stub that answers every request with a listing of `hrefs`, as the account "odd".
  std::unique_ptr<test_support::HostileHttp> odd_listing(std::vector<char const*> const& hrefs) {
    // A multistatus body with one response per href and no properties, so a listing sees nothing
    // but the hrefs. The stub answers every request with status 207 and this body.
    std::string body = R"(<?xml version="1.0"?><D:multistatus xmlns:D="DAV:">)";
    for (char const* href : hrefs)
      body += std::string("<D:response><D:href>") + href + "</D:href></D:response>";
    body += "</D:multistatus>";
    auto odd = std::make_unique<test_support::HostileHttp>(dir / "odd", 207, body);
    // The account is added only when the stub started. The callers still assert started()
    // themselves, so a stub that failed to start ends the test.
    if (odd->started()) add("odd", "http://127.0.0.1:" + std::to_string(odd->port()) + "/dav/");
    return odd;
  }

  // Each account gets the WebDAV server's user and, unless a test passes another, its password.
  // Setting url makes it an account these tests treat as a web store rather than an SFTP login.
  void add(std::string const& name, std::string const& url,
           std::string const& password = test_support::WebdavServer::password()) {
    SshAccount account;
    account.set_name(name);
    account.set_user(test_support::WebdavServer::user());
    account.set_password(password);
    account.url = url;
    Config::instance()->add(account, true);
    added_.push_back(name);
  }

  test_support::TempDir dir;
  test_support::WebdavServer server{dir / "server"};
  // This flag is installed as the stop flag for the fixture's lifetime and stays false, so no
  // operation sees a stop request.
  std::atomic<bool> running{false};
  RunContext::StopOverride go{running};

 private:
  // The names registered through add(), in order, so TearDown can take them out again.
  std::vector<std::string> added_;
};

TEST_F(WebStoreRemoteTest, FilesAndFoldersRoundTrip) {
  // Clears any reason left on this thread, so the expectations that follow see only what this test
  // causes.
  ssh_take_failure_reason();
  // The space and the '#' must be escaped in the request path. An unescaped '#' would cut the path
  // off as a URL fragment.
  ASSERT_TRUE(ssh_mkdir_p(L"web:/a b/c#d"));
  EXPECT_TRUE(ssh_is_directory(L"web:/a b/c#d"));
  // Asking again for a folder chain that already exists still succeeds.
  EXPECT_TRUE(ssh_mkdir_p(L"web:/a b/c#d"));

  // "content é" is 10 bytes in UTF-8: seven letters, one space and two bytes for é. That is the
  // size the listing must report below.
  write_file(dir / "local.txt", "content é");
  ASSERT_EQ(copy_fs_to_ssh(Utilities::from_path(dir / "local.txt"), L"web:/a b/c#d/f é.txt"),
            CopyResult::Done);
  EXPECT_EQ(read_file(server.root() / "a b" / "c#d" / "f é.txt"), "content é");
  EXPECT_TRUE(ssh_exists(L"web:/a b/c#d/f é.txt"));
  EXPECT_FALSE(ssh_is_directory(L"web:/a b/c#d/f é.txt"));
  EXPECT_EQ(ssh_directory_presence(L"web:/nothing"), Presence::Absent);

  std::vector<SshDirEntry> const entries = ssh_list_dir(L"web:/a b/c#d");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"f é.txt");
  EXPECT_TRUE(entries[0].is_file);
  EXPECT_FALSE(entries[0].is_dir || entries[0].is_link);
  EXPECT_EQ(entries[0].size, 10u);

  fs::path const back = dir / "back";
  ASSERT_EQ(copy_ssh_to_fs(L"web:/a b/c#d/f é.txt", Utilities::from_path(back)), CopyResult::Done);
  EXPECT_EQ(read_file(back), "content é");

  // Server to server through a transfer file that does not stay behind.
  test_support::TempDir tmp;
  // TMPDIR points at an empty folder, so the check below can see that the server-to-server copy
  // removed its transfer file.
  test_support::ScopedEnv const tmpdir("TMPDIR", tmp.path().c_str());
  ASSERT_EQ(copy_ssh_to_ssh(L"web:/a b/c#d/f é.txt", L"web:/copy"), CopyResult::Done);
  EXPECT_EQ(read_file(server.root() / "copy"), "content é");
  EXPECT_TRUE(fs::is_empty(tmp.path()));

  EXPECT_TRUE(ssh_rename(L"web:/copy", L"web:/renamed"));
  // A rename onto a name that is already taken fails, and both files keep their contents.
  EXPECT_FALSE(ssh_rename(L"web:/renamed", L"web:/a b/c#d/f é.txt"));  // never replaces
  EXPECT_EQ(read_file(server.root() / "renamed"), "content é");
  EXPECT_EQ(ssh_remove_refusal(L"web:/renamed"), FileInfoResult::no_failure);
  // Removing a file that is already gone gives file_not_exist, not success.
  EXPECT_EQ(ssh_remove_refusal(L"web:/renamed"), FileInfoResult::file_not_exist);
  // A folder is removed only once it is empty, as on an SFTP server.
  EXPECT_EQ(ssh_rmdir_refusal(L"web:/a b"), FileInfoResult::file_conflict);
  // The refused folder removal left everything under it in place. Removal then works bottom-up:
  // the file first, then each folder once it is empty.
  EXPECT_TRUE(fs::exists(server.root() / "a b" / "c#d" / "f é.txt"));
  EXPECT_EQ(ssh_remove_refusal(L"web:/a b/c#d/f é.txt"), FileInfoResult::no_failure);
  EXPECT_EQ(ssh_rmdir_refusal(L"web:/a b/c#d"), FileInfoResult::no_failure);
  EXPECT_EQ(ssh_rmdir_refusal(L"web:/a b"), FileInfoResult::no_failure);
  EXPECT_FALSE(fs::exists(server.root() / "a b"));
}

TEST_F(WebStoreRemoteTest, LinksAndRoomAreNotAskedOfAWebStore) {
  EXPECT_FALSE(store_features(L"web:/x").keeps_links);
  // An account that is not configured falls back to features that keep links. Only the web store
  // account reports that it cannot.
  EXPECT_TRUE(store_features(L"no such account:/x").keeps_links);
  EXPECT_EQ(ssh_create_link(L"target", L"web:/x"), FileInfoResult::links_not_supported);
  EXPECT_FALSE(ssh_link_info(L"web:/x"));
  EXPECT_FALSE(ssh_real_path(L"web:/x"));
  EXPECT_FALSE(ssh_room_for(L"web:/x", false).second);
  EXPECT_FALSE(ssh_read_only_filesystem(L"web:/x"));
}

TEST_F(WebStoreRemoteTest, FailuresBecomeReasonsAndReportLines) {
  // The same server reached with a wrong password, so every request is refused at authentication.
  add("wrong", server.url(), "not the password");
  ssh_take_failure_reason();
  EXPECT_FALSE(ssh_exists(L"wrong:/x"));
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::authentication_failed);
  // The refusal returned by a remove carries the same reason as the one the thread records.
  EXPECT_EQ(ssh_remove_refusal(L"wrong:/x"), FileInfoResult::authentication_failed);

  // A failed listing is one report line with its reason, never an empty folder.
  SyncReport report;
  {
    // While the guard lives, report lines go into this report. The reason is still there to take
    // after the guard is gone.
    SyncReportGuard const current(&report);
    std::vector<SshDirEntry> entries;
    EXPECT_FALSE(ssh_list_dir(L"web:/missing", entries));
  }
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::file_not_exist);
  ASSERT_EQ(report.errors.size(), 1u);
  // The line names the path and then the reason in parentheses.
  EXPECT_NE(report.errors[0].find(L"web:/missing ("), std::wstring::npos) << report.errors[0];

  // An unclassified failure leaves the older reason in place.
  test_support::HostileHttp const hostile(dir / "hostile", "deep");
  ASSERT_TRUE(hostile.started());
  add("deep", "http://127.0.0.1:" + std::to_string(hostile.port()) + "/dav/");
  // A reason set beforehand. The hostile stub's answer is not classified, so this reason must
  // still be the one taken afterwards.
  ssh_set_failure_reason(FileInfoResult::connection_lost);
  EXPECT_FALSE(ssh_exists(L"deep:/x"));
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::connection_lost);

  // A server out of reach: the folder chain is not tried further.
  add("gone", "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/dav/");
  // The port is closed, so the first connection fails. The chain ends with server_connect_failed
  // instead of trying each folder in turn.
  EXPECT_FALSE(ssh_mkdir_p(L"gone:/a/b/c"));
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::server_connect_failed);
  EXPECT_EQ(copy_ssh_to_fs(L"gone:/a", Utilities::from_path(dir / "never")), CopyResult::Failed);
  // A download that failed leaves no file at the local target.
  EXPECT_FALSE(fs::exists(dir / "never"));
}

// The resolver's answer travels with the reason: a host it does not know is named, in the
// thread's failure and in a listing's report line; a refused connection names nothing.
TEST_F(WebStoreRemoteTest, AHostTheResolverDoesNotKnowIsNamedBesideItsReason) {
  // The expected text is the translated host_not_found message with the host name filled in.
  std::wstring const named = Utilities::translation::translate("host_not_found", {L"nas.invalid"});
  add("nohost", "https://nas.invalid/dav/");
  ssh_take_failure();
  EXPECT_FALSE(ssh_mkdir_p(L"nohost:/a/b"));
  FailureLeft left = ssh_take_failure();
  EXPECT_EQ(left.reason, FileInfoResult::network_unavailable);
  EXPECT_EQ(left.reason_text, named);
  // Taking the failure clears its text along with the reason.
  EXPECT_EQ(ssh_take_failure().reason_text, L"") << "taking the reason takes its text";

  SyncReport report;
  {
    SyncReportGuard const current(&report);
    std::vector<SshDirEntry> entries;
    EXPECT_FALSE(ssh_list_dir(L"nohost:/a", entries));
  }
  EXPECT_EQ(ssh_take_failure().reason_text, named);
  ASSERT_EQ(report.errors.size(), 1u);
  // In the report line, the path is followed by the resolver's text in parentheses.
  EXPECT_NE(report.errors[0].find(L"nohost:/a (" + named + L")"), std::wstring::npos)
      << report.errors[0];

  add("refusing", "http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/dav/");
  EXPECT_FALSE(ssh_exists(L"refusing:/x"));
  left = ssh_take_failure();
  EXPECT_EQ(left.reason, FileInfoResult::server_connect_failed);
  // A refused connection carries a reason but no text.
  EXPECT_EQ(left.reason_text, L"");
  // A later failure without a text of its own does not keep an older one.
  ssh_set_failure_reason(FileInfoResult::network_unavailable, named);
  EXPECT_FALSE(ssh_exists(L"refusing:/x"));
  EXPECT_EQ(ssh_take_failure().reason_text, L"");
}

TEST_F(WebStoreRemoteTest, NamesThatAreNotUtf8AreLeftOutWithAHint) {
  write_file(server.root() / "box" / "good", "1");
  // The byte 0xff never occurs in valid UTF-8, so this name cannot be decoded.
  write_file(server.root() / "box" / "bad\xff", "2");
  server.adopt();
  SyncReport report;
  std::vector<SshDirEntry> entries;
  {
    SyncReportGuard const current(&report);
    ASSERT_TRUE(ssh_list_dir(L"web:/box", entries));
  }
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"good");
  // The skipped name is counted under one hint rather than reported as an error line.
  EXPECT_EQ(report.hints.count("undecodable_name_skipped"), 1u);
}

TEST_F(WebStoreRemoteTest, UnusableEntriesAreLeftOutWithOneLineEachAndABackslashIsAName) {
  // The listed folder is "/dav/dir/". "%5C" decodes to a backslash, which is kept as part of a
  // name. "%2F" decodes to a slash, which is not. Doubled slashes, "." and "..", a path that
  // climbs out, and a path in another folder are all rejected.
  auto const odd = odd_listing({"/dav/dir/", "/dav/dir/ok.txt", "/dav/dir/a%5Cb.txt", "/dav/dir/..",
                                "/dav/dir/.", "/dav/dir/a%2Fb", "/dav/dir//x",
                                "/dav/dir/down/../../escape.txt", "/dav/other/y.txt"});
  ASSERT_TRUE(odd->started());
  engine_test::LogLines log;
  std::vector<SshDirEntry> entries;
  ASSERT_TRUE(ssh_list_dir(L"odd:/dir", entries));
  std::vector<std::wstring> names;
  for (SshDirEntry const& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"ok.txt", L"a\\b.txt"}));
  std::string const line = "listing_entry_skipped odd:/dir - ";
  // Each warning quotes the rejected href. The "%2F" entry appears in its decoded form,
  // "/dav/dir/a/b".
  for (char const* name : {"..", ".", "/dav/dir/a/b", "/dav/dir//x",
                           "/dav/dir/down/../../escape.txt", "/dav/other/y.txt"})
    EXPECT_EQ(
        std::ranges::count_if(log.take(), [&](auto const& m) { return m.text == line + name; }), 1)
        << name;
  // Six warnings, one per rejected entry. The folder's own href is neither listed nor warned
  // about.
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "listing_entry_skipped"), 6u);
  // Listed again while they stay: no line more.
  entries.clear();
  // Listing the same entries a second time adds no new warnings.
  ASSERT_TRUE(ssh_list_dir(L"odd:/dir", entries));
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "listing_entry_skipped"), 6u);
}

// A folder whose listing holds only entries that are left out is not empty: it is not removed,
// nor what it holds with it.
TEST_F(WebStoreRemoteTest, AFolderHoldingOnlyEntriesLeftOutIsNotRemoved) {
  // Every child entry here is rejected: "..", a name holding a slash, and an entry one level
  // deeper. A folder holding such entries is still refused with file_conflict, as a folder that is
  // not empty would be.
  auto const odd =
      odd_listing({"/dav/dir/", "/dav/dir/..", "/dav/dir/a%2Fb", "/dav/dir/down/x.txt"});
  ASSERT_TRUE(odd->started());
  engine_test::LogLines log;
  EXPECT_EQ(ssh_rmdir_refusal(L"odd:/dir"), FileInfoResult::file_conflict);
}

}  // namespace
}  // namespace remote_test
