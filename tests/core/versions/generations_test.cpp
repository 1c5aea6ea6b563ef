#include "core/versions/Generations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "core/config/SyncItem.h"
#include "core/versions/GenerationName.h"
#include "core/versions/MadeVersions.h"
#include "core/versions/ParkGeneration.h"
#include "core/versions/PruneTarget.h"
#include "core/versions/Restore.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"
#include "versions_fixture.h"

namespace {

using namespace KVO_Core;

// One LocalStorage is shared by every test below as the storage side of list, holder_of, siblings,
// next and prune.
generations::LocalStorage const local;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Expected: "007" reads as 7, so leading zeros are allowed. Dropped are the empty number, digits
// mixed with letters, the nested ".bak.1.bak.2", the other base "ab.txt" and "A.TXT" (matching is
// case-sensitive). The 19-digit number is also dropped, although it fits in 64 bits, while the
// 18-digit one is kept. The result is in numeric order (2, 7, 10, …), not the set's string order,
// in which "10" sorts before "2".
TEST(Generations, NumbersRecogniseOnlyTheExactForm) {
  std::set<std::wstring> siblings{L"a.txt.bak.2",
                                  L"a.txt.bak.10",
                                  L"a.txt.bak.007",
                                  L"a.txt.bak.",
                                  L"a.txt.bak.x1",
                                  L"a.txt.bak.1a",
                                  L"a.txt.bak.1.bak.2",
                                  L"ab.txt.bak.1",
                                  L"A.TXT.bak.1",
                                  L"a.txt.bak.1234567890123456789",
                                  L"a.txt",
                                  L"a.txt.bak.999999999999999999"};
  EXPECT_EQ(generations::numbers(L"d/a.txt", siblings),
            (std::vector<std::uint64_t>{2, 7, 10, 999999999999999999ULL}));
  // The next number is the highest recognised one plus one: 999999999999999999 + 1 =
  // 1000000000000000000, appended to the full path given, "d/a.txt".
  EXPECT_EQ(generations::next(L"d/a.txt", siblings), L"d/a.txt.bak.1000000000000000000");
}

// father_son_backup judges a bare name: it needs a non-empty base before ".bak." and only digits
// after it. The 22-digit number passes here, so this check has no length limit, unlike numbers().
TEST(Generations, GenerationNameForm) {
  for (std::wstring name : {L"report.txt.bak.12", L"a.bak.1", L"x.bak.1234567890123456789012"})
    EXPECT_TRUE(father_son_backup(name)) << Utilities::util::wstring_to_string(name);
  // Refused: no base, no digits, a trailing letter, nothing after ".bak", a trailing dot, a
  // non-ASCII character in the number, and the empty name.
  for (std::wstring name : {L".bak.3", L"report.bak.", L"report.bak.1a", L"report.bak", L"a.bak.1.",
                            L"a.bak.\x0661", L""})
    EXPECT_FALSE(father_son_backup(name)) << Utilities::util::wstring_to_string(name);
}

TEST(Generations, NextTable) {
  struct Case {
    std::set<std::wstring> siblings;
    std::wstring next;
  };
  // Gaps are never filled ({1, 3} gives 4, not 2). Numbers compare as values ({2, 10} gives 11,
  // not 3). "01" counts as 1, so {01, 2} gives 3.
  std::vector<Case> cases{
      {{}, L"d/a.txt.bak.1"},
      {{L"a.txt.bak.2", L"a.txt.bak.10"}, L"d/a.txt.bak.11"},
      {{L"a.txt.bak.1", L"a.txt.bak.3"}, L"d/a.txt.bak.4"},
      {{L"a.txt.bak.01", L"a.txt.bak.2"}, L"d/a.txt.bak.3"},
  };
  for (auto const& c : cases) EXPECT_EQ(generations::next(L"d/a.txt", c.siblings), c.next);
}

// Only the versions the journal names, with the size their file still has, count and go: a file
// of the version form that it does not name is someone else's, and so is a noted one that now has
// another size (it is forgotten).
TEST(Generations, OnlyTheVersionsMadeCountAndGo) {
  // keep is the generation limit, surplus lists the paths expected to go, oldest first, and
  // forgotten lists journal entries expected to be dropped.
  struct Case {
    char const* name;
    std::vector<std::string> files;  // names of two-byte files
    std::map<std::string, std::uint64_t> noted;
    std::uint16_t keep;
    std::vector<std::string> surplus;
    std::set<std::string> forgotten;
  };
  // "all noted": four counted, keep 2, so 1 and 2 go. "another size": bak.1 is noted at 5 bytes
  // but holds 2, so it neither counts nor goes and is forgotten; of 2 and 3, keep 1 drops 2.
  // "leading zero": the journal names bak.1 but the file is bak.01, so only bak.2 counts and
  // nothing exceeds keep 1.
  std::vector<Case> const cases{
      {"none noted", {"a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.3"}, {}, 1, {}, {}},
      {"all noted",
       {"a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.3", "a.txt.bak.5"},
       {{"a.txt.bak.1", 2}, {"a.txt.bak.2", 2}, {"a.txt.bak.3", 2}, {"a.txt.bak.5", 2}},
       2,
       {"a.txt.bak.1", "a.txt.bak.2"},
       {}},
      {"others' neither count nor go",
       {"a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.3", "a.txt.bak.7"},
       {{"a.txt.bak.2", 2}, {"a.txt.bak.3", 2}},
       1,
       {"a.txt.bak.2"},
       {}},
      {"another size is another file",
       {"a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.3"},
       {{"a.txt.bak.1", 5}, {"a.txt.bak.2", 2}, {"a.txt.bak.3", 2}},
       1,
       {"a.txt.bak.2"},
       {"a.txt.bak.1"}},
      {"noted and gone", {"a.txt.bak.3"}, {{"a.txt.bak.1", 2}, {"a.txt.bak.3", 2}}, 1, {}, {}},
      {"keep 0",
       {"a.txt.bak.1", "a.txt.bak.2"},
       {{"a.txt.bak.1", 2}, {"a.txt.bak.2", 2}},
       0,
       {},
       {}},
      {"spelled with a leading zero",
       {"a.txt.bak.01", "a.txt.bak.2"},
       {{"a.txt.bak.1", 2}, {"a.txt.bak.2", 2}},
       1,
       {},
       {}},
  };
  for (Case const& c : cases) {
    TempDir dir;
    for (std::string const& file : c.files) write_file(dir / file, "xx");
    generations::MadeVersions made(dir.path() / "item.versions");
    // surplus is not handed the journal, so it finds it through this guard, which lasts for the
    // rest of the loop pass.
    generations::UsingMadeVersions const in_use(made);
    auto const at = [&](std::string const& name) {
      return Utilities::from_path(dir.path() / name);
    };
    // Sizes are noted after the two-byte files exist; a noted size other than 2 marks the file as
    // not this item's.
    for (auto const& [name, size] : c.noted) made.made(at(name), size);
    std::wstring const file = at("a.txt");
    std::vector<std::wstring> expected;
    for (std::string const& name : c.surplus) expected.push_back(at(name));
    // surplus gets the listing of the file's own folder and returns the full paths beyond keep,
    // oldest first.
    EXPECT_EQ(generations::surplus(file, local.list(local.holder_of(file)), local, c.keep),
              expected)
        << c.name;
    // A dropped entry reads back as nullopt.
    for (std::string const& name : c.forgotten)
      EXPECT_EQ(made.size_of(at(name)), std::nullopt) << c.name << " " << name;
  }
}

// Without a journal nothing is taken for the item's own.
TEST(Generations, NothingIsPrunedWithoutAJournal) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) write_file(dir / ("a.txt.bak." + std::to_string(i)), "");
  // No UsingMadeVersions is alive here, so prune has no journal, and all three files stay even
  // with keep 1.
  generations::prune(Utilities::from_path(dir.path() / "a.txt"), local, 1);
  EXPECT_EQ(versions_test::names_in(dir.path()).size(), 3u);
}

TEST(Generations, BackslashIsPartOfTheName) {
  // The base is taken after the last '/', so the backslash belongs to the name. "x\y.txt.bak.4"
  // matches, and "y.txt.bak.9", which would match if '\' split the path, does not.
  std::set<std::wstring> siblings{L"x\\y.txt.bak.4", L"y.txt.bak.9"};
  EXPECT_EQ(generations::numbers(L"d/x\\y.txt", siblings), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(generations::next(L"d/x\\y.txt", siblings), L"d/x\\y.txt.bak.5");
}

TEST(Generations, SiblingsOfAMissingFolderAreEmpty) {
  TempDir dir;
  // A missing folder yields an empty set rather than an error.
  EXPECT_TRUE(
      generations::siblings(Utilities::from_path(dir.path() / "none/a.txt"), local).empty());
  write_file(dir / "a.txt.bak.3", "");
  write_file(dir / "sub/x", "");
  // siblings returns the bare names of every entry in the file's folder, including the subfolder
  // "sub", not only the matching ones.
  EXPECT_EQ(generations::siblings(Utilities::from_path(dir.path() / "a.txt"), local),
            (std::set<std::wstring>{L"a.txt.bak.3", L"sub"}));
  // This overload lists the folder itself: bak.3 is present, so the next is bak.4.
  EXPECT_EQ(generations::next(Utilities::from_path(dir.path() / "a.txt"), local),
            Utilities::from_path(dir.path() / "a.txt.bak.4"));
}

// bak.1 and bak.7 are not in the journal, so they are never pruned. They still raise the next
// number, so the five passes park as 8 to 12. Pass i parks the file holding v(i-1): bak.11 holds
// v3, bak.12 holds v4, and the file ends as v5.
TEST(Generations, FiveReplacementsKeepTheTwoNewest) {
  TempDir dir;
  TempDir state;
  auto file = dir.path() / "report.txt";
  write_file(file, "v0");
  write_file(dir / "report.txt.bak", "unrelated");
  write_file(dir / "report.txt.bak.1a", "unrelated");
  // Another client's, or the person's own: never counted nor pruned.
  write_file(dir / "report.txt.bak.1", "theirs, first");
  write_file(dir / "report.txt.bak.7", "theirs, seventh");
  for (int i = 1; i <= 5; ++i) {
    // A journal per pass, as each pass of an item reads what the last one noted.
    generations::MadeVersions made(state / "item.versions");
    generations::UsingMadeVersions const in_use(made);
    std::wstring parked;
    // A zero return means the file was moved, and parked receives its new name.
    ASSERT_EQ(generations::park_refusal(Utilities::from_path(file), parked), 0);
    EXPECT_EQ(parked, Utilities::from_path(file) + L".bak." + std::to_wstring(i + 7));
    write_file(file, "v" + std::to_string(i));
    // Pruning follows the new write, so with keep 2 only the two newest journalled generations
    // survive each pass.
    generations::prune(Utilities::from_path(file), local, 2);
  }
  EXPECT_EQ(versions_test::names_in(dir.path()),
            (std::set<std::string>{"report.txt", "report.txt.bak", "report.txt.bak.1a",
                                   "report.txt.bak.1", "report.txt.bak.7", "report.txt.bak.11",
                                   "report.txt.bak.12"}));
  EXPECT_EQ(read_file(dir / "report.txt.bak.1"), "theirs, first");
  EXPECT_EQ(read_file(dir / "report.txt.bak.7"), "theirs, seventh");
  EXPECT_EQ(read_file(file), "v5");
  EXPECT_EQ(read_file(dir / "report.txt.bak.11"), "v3");
  EXPECT_EQ(read_file(dir / "report.txt.bak.12"), "v4");
}

TEST(Generations, PruneWithKeepZeroKeepsAll) {
  TempDir dir;
  for (int i = 1; i <= 3; ++i) write_file(dir / ("a.bak." + std::to_string(i)), "");
  // No journal is in use here either, which would keep the files on its own; what is pinned is
  // that keep 0 removes nothing.
  generations::prune(Utilities::from_path(dir.path() / "a"), local, 0);
  EXPECT_EQ(versions_test::names_in(dir.path()).size(), 3u);
}

TEST(Generations, RemoveAllCountsOnlyWhatWasRemoved) {
  TempDir dir;
  write_file(dir / "a.bak.1", "");
  // The missing bak.2 is neither an error nor counted, so the result is 1.
  EXPECT_EQ(generations::remove_all({Utilities::from_path(dir.path() / "a.bak.1"),
                                     Utilities::from_path(dir.path() / "a.bak.2")},
                                    local),
            1u);
  EXPECT_TRUE(versions_test::names_in(dir.path()).empty());
}

// An unlistable folder: the next number cannot be known, so nothing is moved (it could only be
// guessed, and a guess would land on an older generation). Runs as nobody, since root lists all.
TEST(GenerationsChild, UnlistableFolderRefusesToPark) {
  // child_folder is empty unless the parent test launched this process, so a normal run skips.
  auto folder = versions_test::child_folder();
  if (folder.empty()) GTEST_SKIP() << "runs only as the child of UnlistableFolderRefusesToPark";
  std::wstring parked;
  auto file = std::filesystem::path(folder) / "locked/a.txt";
  // The next number cannot be found, so parking fails and parked stays empty.
  EXPECT_NE(generations::park_refusal(Utilities::from_path(file), parked), 0);
  EXPECT_TRUE(parked.empty());
  EXPECT_TRUE(generations::siblings(Utilities::from_path(file), local).empty());

  // Pruning and finding over the same folder quietly find nothing.
  SyncItem item(L"locked", SyncItemType::Directory, Utilities::from_path(file.parent_path()),
                Utilities::from_path(file.parent_path()), L"");
  item.flags.fatherSonPrinciple = true;
  item.flags.maxGenerations = 1;
  std::atomic<bool> go{false};
  // go is false, so neither scan is cut short; both find nothing because the listing fails.
  EXPECT_EQ(generations::prune_target(item, local, go), 0u);
  EXPECT_TRUE(restore::find({item}, go).empty());
}

TEST(Generations, UnlistableFolderRefusesToPark) {
  TempDir dir;
  write_file(dir / "locked/a.txt", "new");
  write_file(dir / "locked/a.txt.bak.1", "old");
  // The top folder is opened to all, and locked is handed to uid 65534 with mode 0300: its owner
  // may enter and write but not list it.
  ASSERT_EQ(test_support::run("chmod 0755 '" + dir.path().string() + "' && chown -R 65534 '" +
                              dir.path().string() + "/locked' && chmod 0300 '" +
                              dir.path().string() + "/locked'"),
            0);
  int status = versions_test::run_child(
      versions_test::as_nobody(), "GenerationsChild.UnlistableFolderRefusesToPark", dir.path());
  EXPECT_EQ(status, 0) << read_file(dir / "child.log");
  // A skipped child also exits 0, so the log must show its one test as passed.
  EXPECT_NE(read_file(dir / "child.log").find("[  PASSED  ] 1 test"), std::string::npos);
  // Both the file and its older generation are untouched after the refused park.
  EXPECT_EQ(read_file(dir / "locked/a.txt"), "new");
  EXPECT_EQ(read_file(dir / "locked/a.txt.bak.1"), "old");
}

}  // namespace
