// Large downloads in pieces fetched at once, on threads of their own (so also run under
// ThreadSanitizer): which answers are cut into pieces, that the pieces make the file byte for
// byte, and that no piece of another version, range or length passes.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/cloud/http/PiecedDownload.h"
#include "core/cloud/webdav/WebdavStore.h"
#include "core/config/Config.h"
#include "support/hostile_http.h"
#include "utilities/FileTime.h"
#include "webdav_fixture.h"

namespace cloud_test {
namespace {

using namespace KVO_Core;
using test_support::HostileHttp;
using test_support::read_file;
using Utilities::FilesystemUtil::FileInfoResult;

constexpr std::size_t MiB = 1 << 20;

class WebdavPiecesConcurrency : public WebdavTest {
 protected:
  // Pieces from 1 MiB on, so that a few MiB show them.
  test_support::ScopedEnv const small{"PELLI_TEST_PIECED_FROM", "1048576"};

  // A file put on the server directly. Apache names a file whose time is not a second before
  // the request by a weak ETag: one "just written" gets a time an hour ahead, which stays so
  // however slowly the test runs; one `at_rest` an older time, and so a strong ETag.
  std::string served(std::string const& name, std::size_t size, bool at_rest = true) {
    fs::path const file = local_file(name, size);
    fs::copy_file(file, server.root() / name, fs::copy_options::overwrite_existing);
    fs::last_write_time(server.root() / name,
                        at_rest ? Utilities::file_time::to_file_time(1'600'000'000)
                                : fs::file_time_type::clock::now() + std::chrono::hours(1));
    server.adopt();
    return read_file(file);
  }

  // The GETs of `name` in the server's log: whole answers and pieces. Apache logs a request
  // after its answer has gone out, and a cut one only once it finds the connection closed, so
  // the count is read again until it reaches `expected` or some seconds pass.
  std::pair<int, int> gets(std::string const& name, std::pair<int, int> expected) const {
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::pair<int, int> counted = logged_gets(name);
    while ((counted.first < expected.first || counted.second < expected.second) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      counted = logged_gets(name);
    }
    return counted;
  }

  std::pair<int, int> logged_gets(std::string const& name) const {
    std::istringstream in(read_file(dir / "server" / "access.log"));
    std::pair<int, int> counted{0, 0};
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET /dav/" + name + " ") == std::string::npos) continue;
      if (line.find("\" 200 ") != std::string::npos) ++counted.first;
      if (line.find("\" 206 ") != std::string::npos) ++counted.second;
    }
    return counted;
  }
};

TEST_F(WebdavPiecesConcurrency, LargeFilesAtRestComeInPiecesByteForByte) {
  struct Case {
    char const* what;
    std::size_t size;
    bool at_rest;
    std::uint32_t rate_kb;
    int pieces;  // ranged requests beside the first
  } const cases[] = {
      {"below the threshold", MiB - 1, true, 0, 0},
      {"at the threshold", MiB, true, 0, 3},
      {"uneven", 5 * MiB + 3, true, 0, 3},
      {"just written: a weak ETag", 5 * MiB, false, 0, 0},
      {"under a rate cap", 2 * MiB, true, 100000, 0},
  };
  SshAccount const a = account();
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Config::instance()->settings.update([&](Settings& s) { s.TransferLimitKB = c.rate_kb; });
    std::string const name = "f" + std::to_string(c.size) + (c.at_rest ? "r" : "w");
    std::string const content = served(name, c.size, c.at_rest);
    fs::path const back = dir / "back" / name;
    fs::create_directories(back.parent_path());
    ASSERT_EQ(webdav::store().download(a, name, back), CopyResult::Done);
    Config::instance()->settings.update([](Settings& s) { s.TransferLimitKB = 0; });
    EXPECT_TRUE(read_file(back) == content);
    // Apache names no time after the request's: a time ahead is not given back.
    if (c.at_rest) {
      EXPECT_EQ(Utilities::file_time::to_time_t(fs::last_write_time(back)),
                Utilities::file_time::to_time_t(fs::last_write_time(server.root() / name)));
    }
    std::pair<int, int> const expected{1, c.pieces};
    EXPECT_EQ(gets(name, expected), expected);
  }
}

// Every one fails the download: a file of pieces from two versions, or from the wrong places,
// would pass for a copy.
TEST_F(WebdavPiecesConcurrency, APieceThatIsNotTheOneAskedForFailsTheDownload) {
  struct Case {
    char const* mode;
    FileInfoResult reason;
    char const* text;  // beginning of the failure's text
  } const cases[] = {
      {"ranges-changed", FileInfoResult::unknown_error, "HTTP 412 "},
      {"ranges-ignored", FileInfoResult::unknown_error, "HTTP answer is not the piece asked for"},
      {"ranges-misplaced", FileInfoResult::unknown_error, "HTTP answer is not the piece asked for"},
      {"ranges-cut", FileInfoResult::connection_lost, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.mode);
    HostileHttp const hostile(dir / "hostile", c.mode, 0, 3 * MiB);
    ASSERT_TRUE(hostile.started());
    SshAccount a = account();
    a.url = "http://127.0.0.1:" + std::to_string(hostile.port()) + "/dav/";
    try {
      webdav::store().download(a, "f", dir / "back");
      ADD_FAILURE() << "downloaded";
    } catch (RemoteFailure const& e) {
      EXPECT_EQ(e.reason, c.reason) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(c.text, 0), 0u) << e.what();
    }
  }
}

// Pieces that stall half-way: the stop ends them all, well before a stall limit would.
TEST_F(WebdavPiecesConcurrency, AStopEndsEveryPiece) {
  HostileHttp const hostile(dir / "hostile", "ranges-stalled", 0, 4 * MiB);
  ASSERT_TRUE(hostile.started());
  SshAccount a = account();
  a.url = "http://127.0.0.1:" + std::to_string(hostile.port()) + "/dav/";
  // The first piece alone is 1 MiB: past 2 MiB the others are under way.
  struct StopAt : ProgressSink {
    explicit StopAt(std::atomic<bool>& stop) : stop(stop) {}
    void copied_bytes(std::uint64_t bytes) override {
      if (bytes > 2 * MiB) stop = true;
    }
    void progress_message(std::wstring const&, std::wstring const&, std::uint64_t) override {}
    void note(Utilities::LogLevel, std::string const&) override {}
    std::atomic<bool>& stop;
  };
  std::atomic<bool> stop{false};
  StopAt sink(stop);
  ProgressSink* const previous = RunContext::set_progress_sink(&sink);
  auto const start = std::chrono::steady_clock::now();
  CopyResult result;
  {
    RunContext::StopOverride const stopping(stop);
    result = webdav::store().download(a, "f", dir / "back");
  }
  RunContext::set_progress_sink(previous);
  EXPECT_EQ(result, CopyResult::Cancelled);
  EXPECT_TRUE(stop);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace cloud_test
