// A two-way item that meets a name on both sides with no pair remembered (a new item, or the first
// pass after a drive was accepted): which file is newer tells nothing of which one the person
// wants, so differing files are both kept and equal ones make the pair.
#include <set>

#include "tree_fixture.h"

namespace {

using namespace tree_test;

// The contents found in a tree, whatever the names.
std::multiset<std::string> contents(Tree const& tree) {
  std::multiset<std::string> found;
  for (auto const& [name, content] : tree)
    if (content != "/") found.insert(content);
  return found;
}

TEST_F(TreeItem, TwoWayFilesMetWithoutARememberedPairAreBothKeptUnlessEqual) {
  struct Case {
    char const* name;
    std::string source_text;
    double source_time;
    std::string target_text;
    double target_time;
    bool size_and_time;    // compared by size and time rather than content
    std::size_t per_side;  // files on each side after the pass
  };
  Case const cases[] = {
      {"newer target", "laptop text", -500, "stick text, newer", 500, false, 2},
      {"newer source", "laptop text, newer", 500, "stick text", -500, false, 2},
      {"newer target, same size", "laptop-1", -500, "stick-22", 500, false, 2},
      {"by size and time, newer target", "laptop text", -500, "stick text, newer", 500, true, 2},
      {"by size and time, newer source", "laptop text, newer", 500, "stick text", -500, true, 2},
      {"equal bytes, other times", "same words", -500, "same words", 500, false, 1},
      {"by size and time, equal bytes", "same words", -500, "same words", 500, true, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove_all(state_file.parent_path());
    put(src / "d1.txt", c.source_text, c.source_time);
    put(dst / "d1.txt", c.target_text, c.target_time);
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    KVO_Core::SyncItem it = item(flags);
    if (c.size_and_time)
      it.compare_items.items = {KVO_Core::CompareItem::Size, KVO_Core::CompareItem::Time};
    run(it);
    EXPECT_TRUE(report.errors.empty());
    Tree const source = snapshot(src);
    Tree const target = snapshot(dst);
    EXPECT_EQ(source.size(), c.per_side);
    EXPECT_EQ(source, target);
    std::multiset<std::string> const kept = contents(source);
    EXPECT_EQ(kept.count(c.source_text), 1u) << "the laptop's text is gone";
    EXPECT_EQ(kept.count(c.target_text), 1u) << "the stick's text is gone";
    // Settled: the next pass changes nothing.
    run(it);
    EXPECT_EQ(snapshot(src), source);
    EXPECT_EQ(snapshot(dst), target);
  }
}

}  // namespace
