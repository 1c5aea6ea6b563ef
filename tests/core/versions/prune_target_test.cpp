/*
 * Tests prune_target, which walks an item's target, removes each file's journalled generations
 * beyond the item's maxGenerations, and returns how many it removed. generations_of writes empty
 * generations and notes each in the journal made current by a Journal, so a Journal must be alive
 * before it runs. item builds a SyncItem with the father-son flag set and a keep count. The cases
 * show which items prune nothing, one level against a whole tree, wildcard and exclusion
 * filtering, directory links, and single-file items.
 */
#include "core/versions/PruneTarget.h"

#include <gtest/gtest.h>

#include "core/config/SyncItem.h"
#include "core/versions/MadeVersions.h"
#include "utilities/Paths.h"
#include "versions_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace KVO_Core;
using test_support::TempDir;
using test_support::write_file;

// Versions the item made, noted in the journal in use.
void generations_of(fs::path const& file, int count) {
  for (int i = 1; i <= count; ++i) {
    fs::path const version = file.string() + ".bak." + std::to_string(i);
    write_file(version, "");
    // The size noted is 0 to match the empty file just written, because a noted size that differs
    // from the file's makes it uncounted.
    generations::made_versions()->made(Utilities::from_path(version), 0);
  }
}

// A journal of versions made, in use on this thread while it lives.
struct Journal {
  // Members start in this order, so the folder exists before the journal in it, and the guard
  // refers to a journal already built.
  TempDir dir;
  generations::MadeVersions made{dir.path() / "item.versions"};
  generations::UsingMadeVersions in_use{made};
};

std::set<std::string> generations_in(fs::path const& folder, std::string const& base) {
  std::set<std::string> found;
  for (auto const& name : versions_test::names_in(folder))
    if (name.starts_with(base + ".bak.")) found.insert(name.substr(base.size() + 5));
  return found;
}

SyncItem item(SyncItemType type, fs::path const& source, fs::path const& target, std::uint16_t keep,
              std::wstring wildcard = L"") {
  SyncItem made(L"item", type, Utilities::from_path(source), Utilities::from_path(target),
                std::move(wildcard));
  made.flags.fatherSonPrinciple = true;
  made.flags.maxGenerations = keep;
  return made;
}

// go is the stop flag; false lets each walk run to the end.
std::atomic<bool> const go{false};
generations::LocalStorage const local_side;

TEST(PruneTarget, NothingWithoutGenerationsOrLimit) {
  Journal journal;
  TempDir dir;
  generations_of(dir / "t/x.txt", 5);
  auto off = item(SyncItemType::Tree, dir / "s", dir / "t", 2);
  // Three ways to prune nothing: the father-son flag off, keep 0, and the stop flag already set.
  // All five generations survive.
  off.flags.fatherSonPrinciple = false;
  EXPECT_EQ(generations::prune_target(off, local_side, go), 0u);
  EXPECT_EQ(
      generations::prune_target(item(SyncItemType::Tree, dir / "s", dir / "t", 0), local_side, go),
      0u);
  std::atomic<bool> stopped{true};
  EXPECT_EQ(generations::prune_target(item(SyncItemType::Tree, dir / "s", dir / "t", 2), local_side,
                                      stopped),
            0u);
  EXPECT_EQ(generations_in(dir / "t", "x.txt").size(), 5u);
}

TEST(PruneTarget, OneLevelAndTreeItems) {
  for (auto type : {SyncItemType::Directory, SyncItemType::Tree}) {
    Journal journal;
    TempDir dir;
    // Another client's: neither counted nor removed.
    write_file(dir / "t/x.txt.bak.9", "theirs");
    // At the top level 3 of the 5 journalled x.txt generations go, and the unjournalled bak.9 and
    // the 19-digit name stay. A Tree item also removes 3 from sub, so the totals are 3 and 6.
    generations_of(dir / "t/x.txt", 5);
    generations_of(dir / "t/sub/x.txt", 5);
    generations_of(dir / "t/skipped/x.txt", 5);
    generations_of(dir / "t/x.doc", 5);
    generations_of(dir / "outside/x.txt", 5);
    // The link points outside the target; its five generations surviving shows that the walk does
    // not follow directory links.
    fs::create_directory_symlink(dir.path() / "outside", dir / "t/link");
    write_file(dir / "t/x.txt.bak.1234567890123456789", "");
    auto pruned = item(type, dir / "s", dir / "t", 2, L"*.txt");
    // "skipped" matches the exclusion, and x.doc fails the wildcard, so neither is pruned in
    // either mode.
    pruned.exclusions.patterns = {L"skip*"};

    bool tree = type == SyncItemType::Tree;
    EXPECT_EQ(generations::prune_target(pruned, local_side, go), tree ? 6u : 3u);
    EXPECT_EQ(generations_in(dir / "t", "x.txt"),
              (std::set<std::string>{"4", "5", "9", "1234567890123456789"}));
    EXPECT_EQ(generations_in(dir / "t/sub", "x.txt").size(), tree ? 2u : 5u);
    EXPECT_EQ(generations_in(dir / "t/skipped", "x.txt").size(), 5u);
    EXPECT_EQ(generations_in(dir / "t", "x.doc").size(), 5u);
    EXPECT_EQ(generations_in(dir / "outside", "x.txt").size(), 5u);
  }
}

TEST(PruneTarget, SingleFileItems) {
  Journal journal;
  TempDir dir;
  generations_of(dir / "out/report.pdf", 4);
  generations_of(dir / "out/other.pdf", 4);
  generations_of(dir / "out/copy.pdf", 4);
  // With a folder as target, only generations named after the source file are pruned: 4 with keep
  // 1 removes 3.
  EXPECT_EQ(generations::prune_target(
                item(SyncItemType::File, dir / "in/report.pdf", dir / "out", 1), local_side, go),
            3u);
  EXPECT_EQ(generations_in(dir / "out", "report.pdf"), (std::set<std::string>{"4"}));
  EXPECT_EQ(generations_in(dir / "out", "other.pdf").size(), 4u);

  // The target now names an existing file. Both copy.pdf's four generations and report.pdf's
  // (bak.4 plus the new 1 to 3) are pruned to one, 3 + 3 = 6.
  write_file(dir / "out/copy.pdf", "");
  generations_of(dir / "out/report.pdf", 3);
  EXPECT_EQ(
      generations::prune_target(
          item(SyncItemType::File, dir / "in/report.pdf", dir / "out/copy.pdf", 1), local_side, go),
      6u);
  EXPECT_EQ(generations_in(dir / "out", "copy.pdf"), (std::set<std::string>{"4"}));
  EXPECT_EQ(generations_in(dir / "out", "report.pdf"), (std::set<std::string>{"4"}));
  EXPECT_EQ(generations_in(dir / "out", "other.pdf").size(), 4u);
}

}  // namespace
