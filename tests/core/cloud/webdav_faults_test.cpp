#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/cloud/webdav/WebdavStore.h"
#include "support/hostile_http.h"
#include "webdav_fixture.h"

namespace cloud_test {
namespace {

using namespace KVO_Core;
using test_support::HostileHttp;
using test_support::read_file;
using Utilities::FilesystemUtil::FileInfoResult;

std::string address(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/dav/";
}

// Each hostile answer ends in one refusal, well before its end and without holding it whole.
TEST_F(WebdavTest, HostileAnswersAreRefusedWithBoundedMemoryAndTime) {
  // A cap of 4 MiB instead of the shipped 64 MiB: the endless answers end at it all the same.
  test_support::ScopedEnv const cap("PELLI_TEST_ANSWER_BYTES", "4194304");
  for (std::string const mode : {"deep", "huge", "endless"}) {
    SCOPED_TRACE(mode);
    HostileHttp const hostile(dir / "hostile", mode);
    ASSERT_TRUE(hostile.started());
    SshAccount a = account();
    a.url = address(hostile.port());
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(reason_of_call([&] { webdav::store().list(a, "docs"); }),
              FileInfoResult::unknown_error);
    EXPECT_EQ(reason_of_call([&] { webdav::store().stat(a, "docs"); }),
              FileInfoResult::unknown_error);
    // Far below an endless answer's end, with room for a sanitizer build on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  }
}

// A 207 whose responses say that some of the folder was left out is no whole listing: the
// folder's own 507 (the server cut the list short) and a member it would not describe fail the
// listing, whichever prefix the answer uses.
TEST_F(WebdavTest, AListingTheServerSaysIsIncompleteFails) {
  auto const response = [](std::string const& d, std::string const& href,
                           std::string const& inside) {
    return "<" + d + "response><" + d + "href>" + href + "</" + d + "href>" + inside + "</" + d +
           "response>";
  };
  auto const folder = [&](std::string const& d) {
    return response(d, "/dav/docs/",
                    "<" + d + "propstat><" + d + "prop><" + d + "resourcetype><" + d +
                        "collection/></" + d + "resourcetype></" + d + "prop><" + d +
                        "status>HTTP/1.1 200 OK</" + d + "status></" + d + "propstat>");
  };
  auto const status = [](std::string const& d, std::string const& line) {
    return "<" + d + "status>" + line + "</" + d + "status>";
  };
  auto const answer = [](std::string const& d, std::string const& responses) {
    std::string const ns = d.empty() ? "" : ":" + d.substr(0, d.size() - 1);
    return "<?xml version=\"1.0\"?><" + d + "multistatus xmlns" + ns + "=\"DAV:\">" + responses +
           "</" + d + "multistatus>";
  };
  struct Case {
    char const* what;
    std::function<std::string(std::string const&)> responses;
    std::size_t listed;  // entries of a whole listing; none for one that must fail
  };
  std::vector<Case> const cases = {
      {"the folder's 507",
       [&](std::string const& d) {
         return folder(d) +
                response(d, "/dav/docs/", status(d, "HTTP/1.1 507 Insufficient Storage"));
       },
       0},
      {"a member's 403 after one listed whole",
       [&](std::string const& d) {
         return folder(d) + response(d, "/dav/docs/a.txt", status(d, "HTTP/1.1 200 OK")) +
                response(d, "/dav/docs/b.txt", status(d, "HTTP/1.1 403 Forbidden"));
       },
       0},
      {"whole",
       [&](std::string const& d) {
         return folder(d) + response(d, "/dav/docs/a.txt", status(d, "HTTP/1.1 200 OK"));
       },
       1},
  };
  for (Case const& c : cases) {
    for (std::string const d : {"D:", ""}) {
      SCOPED_TRACE(std::string(c.what) + " " + d);
      HostileHttp const hostile(dir / "hostile", 207, answer(d, c.responses(d)));
      ASSERT_TRUE(hostile.started());
      SshAccount a = account();
      a.url = address(hostile.port());
      if (c.listed > 0)
        EXPECT_EQ(webdav::store().list(a, "docs").size(), c.listed);
      else
        EXPECT_EQ(reason_of_call([&] { webdav::store().list(a, "docs"); }),
                  FileInfoResult::unknown_error);
    }
  }
}

TEST_F(WebdavTest, BusyAndRefusingServersGiveTheirReasons) {
  fs::path const source = local_file("f", 1000);
  for (std::string const view : {"busy", "limited"}) {
    SCOPED_TRACE(view);
    EXPECT_EQ(reason_of_call([&] { webdav::store().list(account(view), ""); }),
              FileInfoResult::server_unavailable);
    EXPECT_EQ(reason_of_call([&] { webdav::store().upload(source, account(view), "f"); }),
              FileInfoResult::server_unavailable);
  }
  EXPECT_EQ(reason_of_call([&] { webdav::store().upload(source, account(), "x-refuse-500"); }),
            FileInfoResult::unknown_error);
  EXPECT_FALSE(fs::exists(server.root() / "x-refuse-500"));
  EXPECT_EQ(webdav::store().upload(source, account(), "f"), CopyResult::Done);
}

TEST_F(WebdavTest, ConnectionResetMidUploadLeavesTheOldFile) {
  test_support::write_file(server.root() / "kept", "the old content");
  server.adopt();
  HostileHttp const relay(dir / "hostile", "reset", server.port(), 3 << 20);
  ASSERT_TRUE(relay.started());
  SshAccount a = account();
  a.url = address(relay.port());
  fs::path const source = local_file("new", 8 << 20);
  int const reason = reason_of_call([&] { webdav::store().upload(source, a, "kept"); });
  EXPECT_TRUE(reason == FileInfoResult::connection_lost || reason == FileInfoResult::unknown_error)
      << reason;
  EXPECT_EQ(read_file(server.root() / "kept"), "the old content");
}

}  // namespace
}  // namespace cloud_test
