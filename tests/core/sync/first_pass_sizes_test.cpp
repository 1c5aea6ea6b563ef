// A first two-way pass over many new files of one size and time costs about what it costs when
// every size differs: looking for the old name of each new file does not grow with the files
// this pass already added.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>

#include "dirs_fixture.h"

namespace {

using namespace dirs_test;

constexpr int kFiles = 20000;

// The trees go to memory where it can: a durable write per file on a shared disk would bury the
// engine's own work, which is what is compared.
struct TreesInMemory {
  test_support::ScopedEnv temp{"TMPDIR",
                               fs::is_directory("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR")};
};

class FirstPassSizes : private TreesInMemory, public DirItem {
 protected:
  // The same bytes in all for both trees: every file 10,000 bytes, or sizes 1 to 20,000.
  void make_source(bool one_size) {
    fs::remove_all(src);
    std::string const content(kFiles, 'x');
    for (int i = 0; i < kFiles; ++i) {
      fs::path const file = src / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i));
      fs::create_directories(file.parent_path());
      put(file, content.substr(0, one_size ? kFiles / 2 : i + 1), 0);
    }
  }

  // Seconds of the faster of two first passes.
  double best_first_pass() {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    double best = 0;
    for (int round = 0; round < 2; ++round) {
      fs::remove_all(dst);
      fs::remove_all(state_file);
      fs::create_directories(dst);
      auto const start = std::chrono::steady_clock::now();
      run(make_item(KVO_Core::SyncItemType::Tree, src, dst, flags));
      std::chrono::duration<double> const took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(report.errors.empty());
      EXPECT_EQ(state_keys().size(), static_cast<std::size_t>(kFiles));
      best = round == 0 ? took.count() : std::min(best, took.count());
    }
    return best;
  }
};

TEST_F(FirstPassSizes, OneSharedSizeIsNoSlowerThanDistinctSizes) {
  make_source(false);
  double const distinct = best_first_pass();
  make_source(true);
  double const shared = best_first_pass();
  EXPECT_LE(shared, 1.5 * distinct)
      << "one size " << shared << " s, distinct sizes " << distinct << " s";
}

}  // namespace
