// The file that keeps an item's settled pairs between passes: a block per folder, read a folder
// at a time; a damaged block hides its folder's pairs only, a torn end the blocks after it, and the
// old file stays as it was until a new one replaces it whole.
#include "core/sync/state/SettledPairsFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using KVO_Core::SettledRecord;
using Stamps = KVO_Core::SettledStamps;

constexpr std::uint64_t SOURCE_DEVICE = 7;
constexpr std::uint64_t TARGET_DEVICE = 8;
KVO_Core::SettledDevices const DEVICES{SOURCE_DEVICE, TARGET_DEVICE};

// Builds a record whose every field depends on `inode`, so no two records are alike byte for byte;
// for inode 2 the target inode is 1002, the size 12 and read_at 1'700'000'002.
SettledRecord record(std::uint64_t folder, std::uint64_t inode) {
  Stamps stamps;
  stamps.source = {SOURCE_DEVICE, inode, 10 + inode, 500, 1000, true};
  stamps.target = {TARGET_DEVICE, inode + 1000, 10 + inode, 600, 1100, true};
  stamps.read_at = 1'700'000'000 + static_cast<std::int64_t>(inode);
  return {folder, stamps};
}

// Collects the source inodes that `read` hands its callback for one folder, in the order given; a
// folder with no block gives an empty vector.
std::vector<std::uint64_t> inodes(KVO_Core::SettledPairsFile const& kept, std::uint64_t folder) {
  std::vector<std::uint64_t> result;
  kept.read(folder, [&](Stamps const& pair) { result.push_back(pair.source.inode); });
  return result;
}

class SettledPairsFile : public testing::Test {
 protected:
  test_support::TempDir dir;
  // Each test has its own temporary folder, so the file starts absent and anything left beside it
  // can be found by listing the folder.
  fs::path const file = dir / "item.settled";
};

TEST_F(SettledPairsFile, AFolderReadsItsOwnPairsWholeAndOnlyOnTheRootsDevices) {
  std::vector<SettledRecord> const written{record(1, 1), record(1, 2), record(2, 3), record(3, 4)};
  KVO_Core::write_settled_pairs(file, DEVICES, written);
  std::vector<SettledRecord> const read = KVO_Core::read_settled_pairs(file, DEVICES);
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].folder, written[i].folder);
    EXPECT_TRUE(read[i].pair.source == written[i].pair.source) << i;
    EXPECT_TRUE(read[i].pair.target == written[i].pair.target) << i;
    EXPECT_EQ(read[i].pair.read_at, written[i].pair.read_at);
  }
  // Read again through SettledPairsFile: held() with no folder counts every pair of the file, here
  // 4.
  KVO_Core::SettledPairsFile const kept(file, DEVICES);
  EXPECT_EQ(kept.held(), 4u);
  EXPECT_EQ(inodes(kept, 1), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(inodes(kept, 3), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(inodes(kept, 9).empty());
  // A source on another device, a missing target device or the two devices swapped each make the
  // whole file hold nothing.
  for (KVO_Core::SettledDevices const other :
       {KVO_Core::SettledDevices{SOURCE_DEVICE + 1, TARGET_DEVICE},
        KVO_Core::SettledDevices{SOURCE_DEVICE, std::nullopt},
        KVO_Core::SettledDevices{TARGET_DEVICE, SOURCE_DEVICE}})
    EXPECT_EQ(KVO_Core::SettledPairsFile(file, other).held(), 0u);
}

// Never a wrong pair: what cannot be trusted reads as fewer pairs.
TEST_F(SettledPairsFile, ADamagedBlockHidesItsFolderAndATornEndTheBlocksAfterIt) {
  KVO_Core::write_settled_pairs(file, DEVICES, {record(1, 1), record(2, 2), record(3, 3)});
  std::string const whole = test_support::read_file(file);
  // Three one-pair blocks of equal length follow a 45-byte head, so for example a file of 45 +
  // 3·88 bytes gives 88.
  std::size_t const block = (whole.size() - 45) / 3;  // the head, then three blocks alike
  std::string second_damaged = whole;
  // Flips one bit in the middle of the second block, so only folder 2's pair should go unread.
  second_damaged[45 + block + block / 2] ^= 4;
  struct Case {
    char const* name;
    std::string content;
    std::vector<std::uint64_t> folders;
  };
  for (Case const& c : std::vector<Case>{
           {"whole", whole, {1, 2, 3}},
           {"a byte of the second block changed", second_damaged, {1, 3}},
           {"cut short", whole.substr(0, whole.size() - 1), {1, 2}},
           {"only the head", whole.substr(0, 45), {}},
           {"an earlier form", "pellimoravin-settled-pairs 2\n" + whole.substr(29), {}},
       }) {
    test_support::write_file(file, c.content);
    std::vector<std::uint64_t> folders;
    for (SettledRecord const& r : KVO_Core::read_settled_pairs(file, DEVICES))
      folders.push_back(r.folder);
    EXPECT_EQ(folders, c.folders) << c.name;
  }
}

TEST_F(SettledPairsFile, TheOldFileStaysUntilTheNewOneReplacesItWhole) {
  KVO_Core::write_settled_pairs(file, DEVICES, {record(1, 1), record(2, 2)});
  std::string const old = test_support::read_file(file);
  {
    KVO_Core::SettledPairsFile kept(file, DEVICES);
    // A write with no finish: destroying the object at the closing brace must leave the old bytes
    // in place.
    kept.write(2, 1, [&](KVO_Core::SettledVisit const& visit) { visit(record(2, 5).pair); });
    // written() counts the pairs handed to the new file so far.
    EXPECT_EQ(kept.written(), 1u);
  }
  EXPECT_EQ(test_support::read_file(file), old) << "a pass that did not finish";
  {
    KVO_Core::SettledPairsFile kept(file, DEVICES);
    EXPECT_EQ(inodes(kept, 2), (std::vector<std::uint64_t>{2}));
    kept.write(2, 1, [&](KVO_Core::SettledVisit const& visit) { visit(record(2, 5).pair); });
    // Read while the new file is written: the old one still answers.
    EXPECT_EQ(inodes(kept, 1), (std::vector<std::uint64_t>{1}));
    // finish replaces the file whole; folder 1, neither written nor kept this time, is dropped.
    kept.finish();
  }
  KVO_Core::SettledPairsFile const after(file, DEVICES);
  EXPECT_EQ(after.held(), 1u);
  EXPECT_EQ(inodes(after, 2), (std::vector<std::uint64_t>{5}));
  EXPECT_TRUE(inodes(after, 1).empty()) << "a folder not written again is dropped";
  {
    KVO_Core::SettledPairsFile kept(file, DEVICES);
    // A finish with nothing written or kept removes the file, and the loop below checks that no
    // other file is left.
    kept.finish();
  }
  EXPECT_FALSE(fs::exists(file));
  for (auto const& entry : fs::directory_iterator(dir.path()))
    ADD_FAILURE() << "left behind: " << entry.path();
}

// A folder whose pairs did not change takes its blocks over byte for byte, in the order the pass
// hands the folders over; a file of kept blocks only is written without a block written anew.
TEST_F(SettledPairsFile, AFolderKeptTakesItsBlocksAsTheyAreBesideFoldersWrittenAnew) {
  KVO_Core::write_settled_pairs(file, DEVICES,
                                {record(1, 1), record(1, 2), record(2, 3), record(3, 4)});
  std::string const old = test_support::read_file(file);
  // ONE is the length of a one-pair block, and TWO adds 64 bytes for a second pair; folder 1 holds
  // two pairs, folders 2 and 3 one each.
  constexpr std::size_t HEAD = 45, ONE = 16 + 64 + 8, TWO = ONE + 64;
  ASSERT_EQ(old.size(), HEAD + TWO + 2 * ONE);
  {
    KVO_Core::SettledPairsFile kept(file, DEVICES);
    EXPECT_EQ(kept.held(1), 2u);
    EXPECT_EQ(kept.held(9), 0u);
    // The new file's blocks follow the order of these calls: folder 3, folder 2, folder 1; keep(9)
    // has no block to take, so written() is 1 + 1 + 2 = 4.
    kept.keep(3);
    kept.write(2, 1, [&](KVO_Core::SettledVisit const& visit) { visit(record(2, 5).pair); });
    kept.keep(1);
    kept.keep(9);
    EXPECT_EQ(kept.written(), 4u);
    EXPECT_EQ(test_support::read_file(file), old) << "nothing replaced before finish";
    kept.finish();
  }
  std::string const now = test_support::read_file(file);
  ASSERT_EQ(now.size(), old.size());
  EXPECT_EQ(now.substr(0, HEAD), old.substr(0, HEAD));
  // Folder 3 was the last block of the old file and is now the first.
  EXPECT_EQ(now.substr(HEAD, ONE), old.substr(HEAD + TWO + ONE, ONE)) << "folder 3 as it was";
  // Folder 2's new block lies at HEAD + ONE, so folder 1's two-pair block starts at HEAD + 2·ONE
  // and runs to the end.
  EXPECT_EQ(now.substr(HEAD + 2 * ONE), old.substr(HEAD, TWO)) << "folder 1 as it was";
  std::vector<std::uint64_t> order;
  for (SettledRecord const& r : KVO_Core::read_settled_pairs(file, DEVICES))
    order.push_back(r.pair.source.inode);
  // Source inodes in the order of the calls: folder 3's 4, folder 2's new 5, folder 1's 1 and 2.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{4, 5, 1, 2}));

  {
    KVO_Core::SettledPairsFile kept(file, DEVICES);
    kept.keep(1);
    kept.keep(3);
    // Keeping only folders 1 and 3 drops folder 2's block, leaving three pairs.
    kept.finish();
  }
  KVO_Core::SettledPairsFile const after(file, DEVICES);
  EXPECT_EQ(after.held(), 3u);
  EXPECT_EQ(inodes(after, 1), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(inodes(after, 3), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(inodes(after, 2).empty());
  // Only the kept file may remain; any file left beside it from the write fails the test.
  for (auto const& entry : fs::directory_iterator(dir.path()))
    if (entry.path() != file) ADD_FAILURE() << "left behind: " << entry.path();
}

}  // namespace
