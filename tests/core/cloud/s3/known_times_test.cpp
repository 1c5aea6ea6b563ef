// What the memory of objects' own times answers for a listed version: only the very version that
// was read or written, never one written within the second of the answer that named it, and
// nothing of objects a complete listing of their folder no longer showed.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cloud/s3/S3KnownTimes.h"

namespace {

using KVO_Core::s3::KnownTimes;
using KVO_Core::s3::ObjectVersion;

constexpr std::int64_t WRITTEN = 1700000000;  // the LastModified of the version read
constexpr std::int64_t OWN = 1600000000;      // the file's own time it carries

struct ListedCase {
  char const* name;
  ObjectVersion listed;
  bool known;
};

// A version read in a later second than it was written.
TEST(S3KnownTimes, AReadVersionAnswersOnlyForItself) {
  ListedCase const cases[] = {
      {"same", {5, "\"e1\"", WRITTEN}, true},
      {"same, unquoted ETag", {5, "e1", WRITTEN}, true},
      {"other size", {6, "\"e1\"", WRITTEN}, false},
      {"other ETag", {5, "\"e2\"", WRITTEN}, false},
      {"rewritten later, same bytes", {5, "\"e1\"", WRITTEN + 1}, false},
      {"no ETag", {5, "", WRITTEN}, false},
      {"no LastModified", {5, "\"e1\"", 0}, false},
  };
  for (ListedCase const& c : cases) {
    KnownTimes times;
    times.read("b/a", {5, "\"e1\"", WRITTEN}, OWN, WRITTEN + 1);
    EXPECT_EQ(times.listed("b/a", c.listed), c.known ? std::optional(OWN) : std::nullopt) << c.name;
    // A version found changed is forgotten, even when the old one is listed again.
    EXPECT_EQ(times.listed("b/a", {5, "\"e1\"", WRITTEN}),
              c.known ? std::optional(OWN) : std::nullopt)
        << c.name;
  }
}

// A write within the second of the answer would be listed just like the version it named.
TEST(S3KnownTimes, AVersionReadInTheSecondItWasWrittenIsNotKept) {
  KnownTimes times;
  times.read("b/a", {5, "e1", WRITTEN}, OWN, WRITTEN + 5);
  times.read("b/a", {5, "e1", WRITTEN}, OWN, WRITTEN);
  EXPECT_EQ(times.listed("b/a", {5, "e1", WRITTEN}), std::nullopt);
  EXPECT_EQ(times.size(), 0u);
}

// Our own upload is known by its ETag and size; its LastModified, no later than the answer to
// it, is taken from the first listing, and a later one is another client's write.
TEST(S3KnownTimes, AnUploadTakesItsLastModifiedFromTheFirstListing) {
  KnownTimes times;
  times.wrote("b/a", 5, "\"e1\"", OWN, WRITTEN);
  EXPECT_EQ(times.listed("b/a", {5, "e1", WRITTEN}), OWN);
  EXPECT_EQ(times.listed("b/a", {5, "e1", WRITTEN}), OWN);
  EXPECT_EQ(times.listed("b/a", {5, "e1", WRITTEN - 1}), std::nullopt);

  times.wrote("b/c", 5, "e1", OWN, WRITTEN);
  EXPECT_EQ(times.listed("b/c", {5, "e1", WRITTEN + 1}), std::nullopt);
  times.wrote("b/d", 5, "", OWN, WRITTEN);
  EXPECT_EQ(times.listed("b/d", {5, "", WRITTEN}), std::nullopt);
}

TEST(S3KnownTimes, ACompleteListingDropsWhatItDidNotShow) {
  KnownTimes times;
  for (char const* name : {"b/dir/a", "b/dir/gone", "b/dir/sub/c", "b/other"})
    times.read(name, {1, "e", WRITTEN}, OWN, WRITTEN + 1);
  times.folder_listed("b/dir/", {"b/dir/a"});
  EXPECT_EQ(times.size(), 3u);
  EXPECT_EQ(times.listed("b/dir/gone", {1, "e", WRITTEN}), std::nullopt);
  for (char const* name : {"b/dir/a", "b/dir/sub/c", "b/other"})
    EXPECT_EQ(times.listed(name, {1, "e", WRITTEN}), OWN) << name;
}

// Past the limit, the objects met longest ago go first.
TEST(S3KnownTimes, TheMemoryStaysBounded) {
  KnownTimes times;
  for (std::size_t i = 0; i < KnownTimes::LIMIT; ++i)
    times.read("b/" + std::to_string(i), {1, "e", WRITTEN}, OWN, WRITTEN + 1);
  EXPECT_EQ(times.listed("b/0", {1, "e", WRITTEN}), OWN);
  times.read("b/new", {1, "e", WRITTEN}, OWN, WRITTEN + 1);
  EXPECT_LE(times.size(), KnownTimes::LIMIT / 2 + 2);
  EXPECT_EQ(times.listed("b/0", {1, "e", WRITTEN}), OWN);
  EXPECT_EQ(times.listed("b/new", {1, "e", WRITTEN}), OWN);
  EXPECT_EQ(times.listed("b/1", {1, "e", WRITTEN}), std::nullopt);
}

// Items run on threads of their own and copies on worker threads, all with the one store.
TEST(S3KnownTimes, ConcurrencyThreadsShareTheMemory) {
  KnownTimes times;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&times, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string const name = "b/dir/" + std::to_string(i % 50);
        times.read(name, {1, "e", WRITTEN}, OWN, WRITTEN + 1);
        times.wrote("b/dir/up" + std::to_string(t), 1, "e", OWN, WRITTEN);
        EXPECT_NE(times.listed(name, {1, "e", WRITTEN}), std::optional<std::int64_t>(OWN + 1));
        if (i % 100 == 0) times.folder_listed("b/dir/", {name});
        if (i % 7 == 0) times.forget(name);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(times.size(), 54u);
  times.read("b/dir/last", {1, "e", WRITTEN}, OWN, WRITTEN + 1);
  EXPECT_EQ(times.listed("b/dir/last", {1, "e", WRITTEN}), OWN);
}

}  // namespace
