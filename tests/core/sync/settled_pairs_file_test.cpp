// The file that keeps an item's settled pairs between runs: written whole, then added to in
// blocks; a block cut short or damaged ends what is read, and the next keeping writes the file
// anew; it is written anew too once it holds far more than the item does.
#include "core/sync/state/SettledPairsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Stamps = KVO_Core::SettledStamps;

constexpr std::uint64_t SOURCE_DEVICE = 7;
constexpr std::uint64_t TARGET_DEVICE = 8;
KVO_Core::SettledDevices const DEVICES{SOURCE_DEVICE, TARGET_DEVICE};

Stamps pair(std::uint64_t inode, std::int64_t ctime = 1000) {
  Stamps stamps;
  stamps.source = {SOURCE_DEVICE, inode, 10, 500, ctime, true};
  stamps.target = {TARGET_DEVICE, inode + 1000, 10, 500, ctime, true};
  stamps.read_at = 1'700'000'000 + static_cast<std::int64_t>(inode);
  return stamps;
}

std::vector<std::uint64_t> inodes(std::vector<Stamps> const& pairs) {
  std::vector<std::uint64_t> result;
  for (Stamps const& p : pairs) result.push_back(p.source.inode);
  return result;
}

// Keeps `gained` for an item that holds `held` pairs, every one of which `all` gives.
void keep(fs::path const& file, std::vector<Stamps> const& gained, std::size_t held,
          std::function<std::vector<Stamps>()> const& all) {
  auto const each = [](std::vector<Stamps> const& pairs) {
    return [pairs](KVO_Core::SettledVisit const& visit) {
      for (Stamps const& pair : pairs) visit(pair);
    };
  };
  KVO_Core::keep_settled_pairs(file, gained.size(), each(gained), held, false,
                               [&](KVO_Core::SettledVisit const& visit) { each(all())(visit); });
}

class SettledPairsFile : public testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path const file = dir / "item.settled";
};

TEST_F(SettledPairsFile, BlocksAddedAreReadInOrderAndOnlyOnTheRootsDevices) {
  KVO_Core::write_settled_pairs(file, {pair(1), pair(2)});
  Stamps elsewhere = pair(3);
  elsewhere.target.device = 99;  // on another file system than the target root
  bool rewritten = false;
  auto const all = [&] {
    rewritten = true;
    return std::vector<Stamps>{};
  };
  keep(file, {elsewhere, pair(4)}, 4, all);
  keep(file, {pair(2, 2000)}, 4, all);
  EXPECT_FALSE(rewritten);
  std::vector<Stamps> const read = KVO_Core::read_settled_pairs(file, DEVICES);
  EXPECT_EQ(inodes(read), (std::vector<std::uint64_t>{1, 2, 4, 2}));
  EXPECT_EQ(read.back().source.ctime_ns, 2000);  // the later record of the same files
  EXPECT_TRUE(read.front().source == pair(1).source && read.front().target == pair(1).target);
  EXPECT_EQ(read.front().read_at, pair(1).read_at);
  // A root whose file system keeps no change times trusts nothing.
  EXPECT_TRUE(KVO_Core::read_settled_pairs(file, {SOURCE_DEVICE, std::nullopt}).empty());
}

TEST_F(SettledPairsFile, ATornBlockEndsTheReadingAndTheNextKeepingWritesAnew) {
  KVO_Core::write_settled_pairs(file, {pair(1)});
  keep(file, {pair(2)}, 2, [] { return std::vector<Stamps>{}; });
  std::string const whole = test_support::read_file(file);
  struct Case {
    char const* name;
    std::string content;
    std::vector<std::uint64_t> read;
    std::vector<std::uint64_t> after;  // once the item that holds 1 and 3 kept 3
  };
  std::string damaged_first = whole;
  damaged_first[40] ^= 1;
  for (Case const& c : std::vector<Case>{
           {"whole", whole, {1, 2}, {1, 2, 3}},
           {"last block cut short", whole.substr(0, whole.size() - 3), {1}, {1, 3}},
           {"first block damaged", damaged_first, {}, {1, 3}},
           {"no block yet", whole.substr(0, 29), {}, {3}},
           {"not ours", "something else entirely, long enough to hold a block", {}, {1, 3}},
       }) {
    test_support::write_file(file, c.content);
    EXPECT_EQ(inodes(KVO_Core::read_settled_pairs(file, DEVICES)), c.read) << c.name;
    // Added to, a file not whole would hide the new block: it is written anew from all pairs.
    keep(file, {pair(3)}, 2, [] { return std::vector<Stamps>{pair(1), pair(3)}; });
    EXPECT_EQ(inodes(KVO_Core::read_settled_pairs(file, DEVICES)), c.after) << c.name;
  }
}

TEST_F(SettledPairsFile, AFileHoldingFarMoreThanTheItemIsWrittenAnew) {
  std::vector<Stamps> many;
  for (std::uint64_t i = 1; i <= 3000; ++i) many.push_back(pair(i));
  KVO_Core::write_settled_pairs(file, many);
  auto const size_before = fs::file_size(file);
  // The item holds 500 pairs now: 3,001 records are more than twice that and some.
  keep(file, {pair(5000)}, 500, [] {
    std::vector<Stamps> kept;
    for (std::uint64_t i = 1; i <= 500; ++i) kept.push_back(pair(i));
    return kept;
  });
  EXPECT_LT(fs::file_size(file), size_before);
  EXPECT_EQ(KVO_Core::read_settled_pairs(file, DEVICES).size(), 500u);
  // No pairs left: no file.
  KVO_Core::write_settled_pairs(file, {});
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
