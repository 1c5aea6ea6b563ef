// Uploads at the sizes where one PUT turns into parts, read back byte for byte with their time,
// and a stop in the middle of a multipart upload.
#include <algorithm>
#include <mutex>
#include <vector>

#include "s3_fixture.h"

namespace {

using namespace s3_test;
using S3Upload = S3Test;

TEST_F(S3Upload, EverySizeArrivesByteIdenticalWithItsTime) {
  struct Case {
    std::size_t size;
    int parts;  // 0: one PUT
  } const cases[] = {{0, 0}, {part_size, 0}, {part_size + 1, 2}, {part_size * 5 / 2, 3}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.size);
    std::string const name = "size-" + std::to_string(c.size);
    std::string const content = random_bytes(c.size, static_cast<unsigned>(c.size));
    fs::path const file = local(name, content, 1'500'000'000 + static_cast<std::time_t>(c.size));
    ASSERT_EQ(store.upload(file, account, at(name)), CopyResult::Done);

    std::optional<webdav::Entry> const entry = store.stat(account, at(name));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, c.size);
    EXPECT_EQ(entry->mtime, mtime_of(file));
    fs::path const back = dir.path() / (name + ".back");
    ASSERT_EQ(store.download(account, at(name), back), CopyResult::Done);
    EXPECT_TRUE(read_file(back) == content);
    EXPECT_EQ(mtime_of(back), mtime_of(file));

    std::string const log = server().log(bucket);
    std::string const path = "/" + name;
    EXPECT_EQ(requests(log, {"POST", path.c_str(), "uploads="}), c.parts ? 1 : 0);
    EXPECT_EQ(requests(log, {"PUT", path.c_str(), "partNumber="}), c.parts);
    EXPECT_EQ(requests(log, {"PUT", path.c_str(), " 200"}), c.parts ? c.parts : 1);
  }
  EXPECT_EQ(server().open_uploads(bucket), 0);
}

TEST_F(S3Upload, TheStoreSendsUpTo16MiBInOnePut) {
  // Refused at once, whichever way the file goes up: the log tells the way, and little of the
  // file needs to be stored.
  test_support::ScopedEnv store_parts("PELLI_TEST_S3_PART_SIZE", nullptr);
  server().set_faults(bucket, R"([{"method": "PUT", "action": "status", "status": 500,
                                   "times": -1},
                                  {"method": "POST", "action": "status", "status": 500,
                                   "times": -1}])");
  for (std::size_t const size : {16 * MiB, 16 * MiB + 1}) {
    std::string const name = "size-" + std::to_string(size);
    failure_of([&] {
      store.upload(local(name, std::string(size, 'x'), 1'500'000'000), account, at(name));
    });
  }
  std::string const log = server().log(bucket);
  EXPECT_EQ(requests(log, {"PUT", "/size-16777216 500"}), 1) << log;
  EXPECT_EQ(requests(log, {"/size-16777216?uploads"}), 0) << log;
  EXPECT_EQ(requests(log, {"POST", "/size-16777217?uploads"}), 1) << log;
  EXPECT_EQ(requests(log, {"PUT", "/size-16777217"}), 0) << log;
}

TEST_F(S3Upload, ReplacingGivesTheNewContent) {
  store.upload(local("f", std::string(part_size + 1, 'a'), 1'000'000'000), account, at("f"));
  store.upload(local("f", "short now", 1'000'000'100), account, at("f"));
  fs::path const back = dir.path() / "back";
  store.download(account, at("f"), back);
  EXPECT_EQ(read_file(back), "short now");
  EXPECT_EQ(mtime_of(back), 1'000'000'100);
}

// Stops the run once the copy has gone past `limit` bytes of the file.
class StopAfter : public ProgressSink {
 public:
  StopAfter(std::atomic<bool>& stop, std::uint64_t limit) : stop_(stop), limit_(limit) {}
  void copied_bytes(std::uint64_t bytes) override {
    seen = std::max<std::uint64_t>(seen, bytes);
    if (bytes > limit_) stop_ = true;
  }
  void progress_message(std::wstring const&, std::wstring const&, std::uint64_t) override {}
  void note(Utilities::LogLevel, std::string const&) override {}
  std::atomic<std::uint64_t> seen{0};

 private:
  std::atomic<bool>& stop_;
  std::uint64_t limit_;
};

// Records every progress report of a copy.
class Reports : public ProgressSink {
 public:
  void copied_bytes(std::uint64_t bytes) override {
    std::lock_guard lock(mutex);
    seen.push_back(bytes);
  }
  void progress_message(std::wstring const&, std::wstring const&, std::uint64_t) override {}
  void note(Utilities::LogLevel, std::string const&) override {}
  std::mutex mutex;
  std::vector<std::uint64_t> seen;
};

// Parts go up several at once, each read from its own place of the file; progress is one count
// of the whole file that only grows.
TEST_F(S3Upload, PartsGoUpAtOnceAsOneGrowingCount) {
  std::size_t const size = part_size * 13 / 2;
  std::string const content = random_bytes(size, 11);
  fs::path const file = local("many", content, 1'600'000'000);
  Reports reports;
  ProgressSink* const previous = RunContext::set_progress_sink(&reports);
  CopyResult const result = store.upload(file, account, at("many"));
  RunContext::set_progress_sink(previous);
  ASSERT_EQ(result, CopyResult::Done);
  EXPECT_EQ(requests(server().log(bucket), {"PUT", "/many?partNumber="}), 7);
  ASSERT_FALSE(reports.seen.empty());
  EXPECT_TRUE(std::is_sorted(reports.seen.begin(), reports.seen.end()));
  EXPECT_EQ(reports.seen.back(), size);
  fs::path const back = dir.path() / "many.back";
  ASSERT_EQ(store.download(account, at("many"), back), CopyResult::Done);
  EXPECT_TRUE(read_file(back) == content);
  EXPECT_EQ(server().open_uploads(bucket), 0);
}

// A store may fail the abort that meets the part the stop cut off: it is asked again.
TEST_F(S3Upload, StopDuringAPartAbortsTheUploadAndKeepsTheOldObject) {
  struct Case {
    char const* what;
    char const* faults;
    int aborts;  // at least
  } const cases[] = {
      {"the abort answered", "[]", 1},
      {"the first abort failed",
       R"([{"method": "DELETE", "contains": "uploadId=", "action": "status", "status": 500}])", 2},
      {"two aborts failed",
       R"([{"method": "DELETE", "contains": "uploadId=", "action": "status", "status": 500,
            "times": 2}])",
       3},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    stop = false;
    store.upload(local("old", "the old object", 1'000'000'000), account, at("big"));
    fs::path const file = local("big", random_bytes(part_size * 5 / 2, 7), 1'700'000'000);
    server().set_faults(bucket, c.faults);
    int const aborts_before = requests(server().log(bucket), {"DELETE", "/big?uploadId="});
    StopAfter sink(stop, part_size * 3 / 2);
    ProgressSink* const previous = RunContext::set_progress_sink(&sink);
    CopyResult const result = store.upload(file, account, at("big"));
    RunContext::set_progress_sink(previous);
    server().set_faults(bucket, "[]");
    EXPECT_EQ(result, CopyResult::Cancelled);
    // Progress counts the whole file, part after part.
    EXPECT_GT(sink.seen, part_size);
    EXPECT_EQ(server().open_uploads(bucket), 0);
    // The store itself may also fail an abort that meets a part still arriving (it does under
    // load): that one is asked again too, up to three times in all.
    int const aborts = requests(server().log(bucket), {"DELETE", "/big?uploadId="}) - aborts_before;
    EXPECT_GE(aborts, c.aborts);
    EXPECT_LE(aborts, 3);

    stop = false;
    fs::path const back = dir.path() / "back";
    ASSERT_EQ(store.download(account, at("big"), back), CopyResult::Done);
    EXPECT_EQ(read_file(back), "the old object");
    EXPECT_EQ(mtime_of(back), 1'000'000'000);
  }
}

TEST_F(S3Upload, StopDuringADownloadCancelsIt) {
  // Large beside the point of the stop: loopback answers fill the receive buffers fast.
  store.upload(local("f", random_bytes(24 * MiB, 3), 1'000'000'000), account, at("f"));
  StopAfter sink(stop, MiB);
  ProgressSink* const previous = RunContext::set_progress_sink(&sink);
  fs::path const back = local("back", "before", 1'200'000'000);
  CopyResult const result = store.download(account, at("f"), back);
  RunContext::set_progress_sink(previous);
  EXPECT_EQ(result, CopyResult::Cancelled);
  EXPECT_LT(fs::file_size(back), 24 * MiB);
  EXPECT_NE(mtime_of(back), 1'000'000'000) << "the object's time is not set on a partial file";
}

}  // namespace
