// A staging file that a folder rename carried off while a copy wrote it: the pass that meets it
// where it went removes it, and nothing of the person's is lost.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

class CarriedStaging : public FrontEnd {};

// The names of the files below `root` that end as staging files do.
std::vector<std::string> staging_files(fs::path const& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto const& entry : fs::recursive_directory_iterator(root, ec))
    if (entry.path().filename().string().ends_with(".kvo-part"))
      found.push_back(fs::relative(entry.path(), root).string());
  return found;
}

TEST_F(CarriedStaging, AStagingFileARenamedFolderTookAlongIsRemovedWhereItWent) {
  fs::path const a = files / "a";
  fs::path const b = files / "b";
  std::string const big(128 << 20, 'B');
  test_support::write_file(a / "d" / "big.dat", big);
  fs::create_directories(b / "d");
  write_config(config_json({tree_item("it", a, b, true)}));

  // The person renames the folder the moment the copy's staging file stands in it.
  std::atomic<bool> renamed{false};
  std::thread person([&] {
    auto const end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      std::error_code ec;
      for (auto const& entry : fs::directory_iterator(b / "d", ec))
        if (entry.path().filename().string().ends_with(".kvo-part")) {
          fs::rename(b / "d", b / "d-renamed", ec);
          renamed = !ec;
          return;
        }
    }
  });
  Outcome const first = cli({"run", "it"});
  person.join();
  ASSERT_TRUE(renamed) << first.out << first.err << log();
  ASSERT_EQ(staging_files(b), (std::vector<std::string>{"d-renamed/big.dat.kvo-part"}))
      << "the rename took the staging file along\n"
      << log();

  for (int pass = 0; pass < 3; ++pass) cli({"run", "it"});
  EXPECT_EQ(staging_files(b), std::vector<std::string>{}) << log();
  EXPECT_EQ(staging_files(a), std::vector<std::string>{}) << log();
  // Nothing of the person's is lost: the file stands on both sides.
  bool on_a = false;
  bool on_b = false;
  for (auto const& [name, content] : tree_of(a)) on_a = on_a || content == big;
  for (auto const& [name, content] : tree_of(b)) on_b = on_b || content == big;
  EXPECT_TRUE(on_a && on_b) << log();
}

}  // namespace
