// Files named like staging files: a user's are never copied or touched; what a killed copy left
// (noted in the item's staging record) is removed by the next pass on either side. Names so long
// that "<name>.kvo-part" would not fit are staged under a shorter name and arrive all the same.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include "core/sync/state/StagingLeftovers.h"
#include "core/versions/RecycleBin.h"
#include "tree_fixture.h"
#include "utilities/StagingFiles.h"
#include "utilities/StagingRecord.h"

namespace {

using namespace tree_test;

void two_way(KVO_Core::SyncFlags& f) { f.twoWaySync = true; }
void mirror(KVO_Core::SyncFlags& f) { f.syncDeletions = true; }
void one_way(KVO_Core::SyncFlags&) {}

// What a copy killed mid-way leaves: its staging files, noted in the item's record by a process
// that then dies without clearing them.
void leave_killed_copies(fs::path const& state_file, std::vector<fs::path> const& parts) {
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Utilities::staging::Record record(Utilities::staging::record_path(state_file));
    for (fs::path const& part : parts) {
      if (!record.note({Utilities::staging::Kind::Local, Utilities::from_path(part), {}}))
        ::_exit(1);
      test_support::write_file(part, "half");
    }
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
}

struct Case {
  char const* name;
  KVO_Core::SyncItemType type;
  std::function<void(KVO_Core::SyncFlags&)> flags;
};

void PrintTo(Case const& c, std::ostream* out) { *out << c.name; }

class StagingNames : public TreeItem, public testing::WithParamInterface<Case> {
 protected:
  KVO_Core::SyncItem configured() const {
    KVO_Core::SyncFlags flags;
    GetParam().flags(flags);
    KVO_Core::SyncItem it = item(flags);
    it.type = GetParam().type;
    return it;
  }
};

// Files a user named like staging files are neither copied nor touched, on either side, also
// where one takes the staging name a copy would use.
TEST_P(StagingNames, UsersFilesOfThatShapeSurvive) {
  Tree const users{{"notes.kvo-part", "source notes"},
                   {"deep/thesis.docx.kvo-part", "draft"},
                   {"keep.txt.kvo-part", "not the copy"}};
  Tree const theirs{{"notes.kvo-part", "target notes"}, {"copy.txt.kvo-part", "mine too"}};
  fill(src, users);
  put(src / "keep.txt", "k", 0);
  put(src / "copy.txt", "c", 0);
  fill(dst, theirs);
  KVO_Core::SyncItem const it = configured();
  run(it);
  put(src / "keep.txt", "changed", 100);  // copied once more, beside the user's file
  run(it);
  EXPECT_TRUE(report.errors.empty());
  for (auto const& [name, content] : users)
    EXPECT_EQ(test_support::read_file(src / name), content) << name;
  for (auto const& [name, content] : theirs)
    EXPECT_EQ(test_support::read_file(dst / name), content) << name;
  EXPECT_FALSE(fs::exists(dst / "deep/thesis.docx.kvo-part"));
  EXPECT_FALSE(fs::exists(dst / "keep.txt.kvo-part"));
  EXPECT_FALSE(fs::exists(src / "copy.txt.kvo-part"));
  EXPECT_EQ(test_support::read_file(dst / "keep.txt"), "changed");
  EXPECT_EQ(test_support::read_file(dst / "copy.txt"), "c");
  EXPECT_FALSE(fs::exists(Utilities::staging::record_path(state_file)));
}

// What a killed copy left is removed by the next pass, also in folders the pass does not walk.
TEST_P(StagingNames, LeftoversOfAKilledCopyAreRemoved) {
  fill(src, {{"keep.txt", "k"}, {"d/f.txt", "f"}});
  KVO_Core::SyncItem const it = configured();
  run(it);
  fs::create_directories(dst / "elsewhere");
  leave_killed_copies(state_file, {dst / "d/f.txt.kvo-part", src / "keep.txt.kvo-part",
                                   dst / "elsewhere/x.kvo-part"});
  test_support::write_file(dst / "elsewhere/y.kvo-part", "a user's");
  run(it);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_FALSE(fs::exists(dst / "d/f.txt.kvo-part"));
  EXPECT_FALSE(fs::exists(src / "keep.txt.kvo-part"));
  EXPECT_FALSE(fs::exists(dst / "elsewhere/x.kvo-part"));
  EXPECT_EQ(test_support::read_file(dst / "elsewhere/y.kvo-part"), "a user's");
  EXPECT_FALSE(fs::exists(Utilities::staging::record_path(state_file)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StagingNames,
                         testing::Values(Case{"OneWayTree", KVO_Core::SyncItemType::Tree, one_way},
                                         Case{"MirrorTree", KVO_Core::SyncItemType::Tree, mirror},
                                         Case{"TwoWayTree", KVO_Core::SyncItemType::Tree, two_way},
                                         Case{"TwoWayFolder", KVO_Core::SyncItemType::Directory,
                                              two_way}),
                         [](auto const& info) { return std::string(info.param.name); });

// A record that names what the item's passes never make (left from before its folders changed,
// damaged, or written by someone else) has those entries dropped with a Warning each: nothing
// outside the item's roots, and nothing without a staging name, is removed.
TEST_F(TreeItem, RecordEntriesThatAreNotTheItemsStagingFilesTouchNothing) {
  fill(src, {{"keep.txt", "k"}});
  KVO_Core::SyncItem const it = item({});
  run(it);
  fs::path const bin = dir / "bin";
  fs::path const bin_before = KVO_Core::RecycleBin::instance().bin_path();
  KVO_Core::RecycleBin::instance().bin_path(bin);
  Tree const outside{{"precious/thesis.txt", "only copy"},
                     {"precious/draft.kvo-part", "a user's"},
                     {"other/keep.txt.kvo-part", "another item's copy under way"},
                     {"src.kvo-part", "beside the root"},
                     {"dst.kvo-link", "beside the root"},
                     {"dst-old/x.kvo-part", "a root's namesake"},
                     {"elsewhere/victim.kvo-part", "reached through a link"}};
  Tree const inside{{"keep.txt", "k"}, {"notes.txt", "the user's notes"}};
  fill(dir.path(), outside);
  fill(dst, {{"notes.txt", "the user's notes"}});
  // Below a root by its text, outside it by the link.
  fs::create_directories(bin);
  fs::create_directory_symlink(dir / "elsewhere", bin / "lnk");
  std::vector<std::string> const foreign{"precious/thesis.txt",
                                         "precious/draft.kvo-part",
                                         "other/keep.txt.kvo-part",
                                         "src.kvo-part",
                                         "dst.kvo-link",
                                         "dst-old/x.kvo-part",
                                         "dst/keep.txt",
                                         "dst/notes.txt",
                                         "dst/../precious/draft.kvo-part",
                                         "src/a/../../precious/draft.kvo-part",
                                         "bin/lnk/victim.kvo-part"};
  {
    Utilities::staging::Record record(Utilities::staging::record_path(state_file));
    for (std::string const& path : foreign)
      ASSERT_TRUE(record.note(
          {Utilities::staging::Kind::Local, Utilities::from_path(dir.path() / path), {}}));
    // The item's own leftovers beside them still go, also a copy into the bin made under way.
    for (fs::path const& ours : {dst / "keep.txt.kvo-part", bin / "dst/old.txt.7-1.kvo-part"}) {
      test_support::write_file(ours, "half");
      ASSERT_TRUE(record.note({Utilities::staging::Kind::Local, Utilities::from_path(ours), {}}));
    }
  }
  LogLines log;
  run(it);
  KVO_Core::RecycleBin::instance().bin_path(bin_before);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_FALSE(fs::exists(bin / "dst/old.txt.7-1.kvo-part"));
  for (auto const& [name, content] : outside)
    EXPECT_EQ(test_support::read_file(dir.path() / name), content) << name;
  EXPECT_EQ(snapshot(dst), inside);
  for (std::string const& path : foreign)
    EXPECT_EQ(log.count(Utilities::LogLevel::Warning,
                        "staging_entry_not_ours" + (dir.path() / path).string()),
              1u)
        << path;
  EXPECT_FALSE(fs::exists(Utilities::staging::record_path(state_file))) << "dropped, not kept";
}

// An item of one file stages beside it: names made for that file go, other names there stay. A
// name too long for the suffix is staged under its start, a hash and the suffix.
TEST_F(TreeItem, AFileItemsLeftoversLieBesideItsFile) {
  std::string const long_name(250, 'n');
  std::string const hashed = ".0123456789abcdef.kvo-part";
  // What a copy of the long name stages under: its start, a hash of it and the suffix.
  std::string const short_name =
      Utilities::util::wstring_to_string(Utilities::staging::staging_path(w(long_name)));
  struct Case {
    std::string file;
    Tree leftovers;
    Tree users;
  } const cases[] = {
      {"thesis.txt",
       {{"thesis.txt.kvo-part", "half"},
        {"thesis.txt.3.kvo-part", "half"},
        {"thesis.txt.kvo-link", "half"}},
       {{"notes.kvo-part", "a user's"},
        {"thesis.kvo-part", "a user's"},
        {"thesis.t" + hashed, "a user's"}}},
      {long_name,
       {{short_name, "half"}},
       {{std::string(229, 'm') + hashed, "a user's"},
        {long_name.substr(0, 229) + hashed, "a user's"}}},
  };
  int number = 0;
  for (Case const& c : cases) {
    fs::path const from = dir / std::to_string(++number) / "src";
    fs::path const to = dir / std::to_string(number) / "dst";
    test_support::write_file(from / c.file, "text");
    fs::create_directories(to);
    KVO_Core::SyncItem const it(L"file " + std::to_wstring(number), KVO_Core::SyncItemType::File,
                                w(from / c.file), w(to / c.file), L"", {}, KVO_Core::SyncFlags{},
                                {});
    run(it);
    ASSERT_EQ(test_support::read_file(to / c.file), "text");
    fill(to, c.leftovers);
    fill(to, c.users);
    {
      Utilities::staging::Record record(Utilities::staging::record_path(state_file));
      for (Tree const* names : {&c.leftovers, &c.users})
        for (auto const& [name, content] : *names)
          ASSERT_TRUE(
              record.note({Utilities::staging::Kind::Local, Utilities::from_path(to / name), {}}));
    }
    LogLines log;
    run(it);
    Tree expected = c.users;
    expected[c.file] = "text";
    EXPECT_EQ(snapshot(to), expected) << c.file;
    EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "staging_entry_not_ours"), c.users.size());
  }
}

// A folder deleted on the other side goes once a killed copy's leftover in it is removed; a
// user's file of that shape keeps it.
TEST_F(TreeItem, DeletedFolderGoesWithLeftoversButNotWithUsersFiles) {
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  auto const it = item(flags);
  fill(src, {{"keep.txt", "k"}, {"d/f.txt", "f"}, {"e/g.txt", "g"}});
  run(it);
  fs::remove_all(src / "d");
  fs::remove_all(src / "e");
  leave_killed_copies(state_file, {dst / "d/again.txt.kvo-part"});
  test_support::write_file(dst / "e/user.kvo-part", "mine");
  run(it);
  EXPECT_FALSE(fs::exists(dst / "d"));
  EXPECT_EQ(snapshot(dst / "e"), (Tree{{"user.kvo-part", "mine"}}));
}

// A root that holds nothing but leftovers is as empty as an unmounted volume's mount point: the
// pass is refused and nothing is deleted on the other side.
TEST_F(TreeItem, RootHoldingOnlyLeftoversCountsAsEmpty) {
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  auto const it = item(flags);
  test_support::write_file(src / "a.txt", "a");
  run(it);
  ASSERT_EQ(snapshot(dst), (Tree{{"a.txt", "a"}}));
  fs::remove(src / "a.txt");
  test_support::write_file(src / "a.txt.kvo-part", "half");
  run(it);
  EXPECT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(snapshot(dst), (Tree{{"a.txt", "a"}}));
}

TEST_F(TreeItem, NamesUpToTheLimitAreCopiedBothWays) {
  std::string two_byte;
  for (int i = 0; i < 127; ++i) two_byte += "\xC3\xA9";
  std::vector<std::string> const names{std::string(246, 'a'), std::string(247, 'b'),
                                       std::string(255, 'c'), two_byte + "x",
                                       "d/" + std::string(255, 'd')};
  for (std::string const& name : names) test_support::write_file(src / name, name.substr(0, 3));
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  auto const it = item(flags);
  run(it);
  EXPECT_TRUE(report.errors.empty()) << testing::PrintToString(report.errors.size());
  EXPECT_EQ(snapshot(dst), snapshot(src));
  // Back from the target, edited after the pass.
  test_support::write_file(dst / names[2], "changed in the target");
  test_support::write_file(dst / names[4], "changed too");
  run(it);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(test_support::read_file(src / names[2]), "changed in the target");
  EXPECT_EQ(test_support::read_file(src / names[4]), "changed too");
  EXPECT_EQ(snapshot(dst), snapshot(src));
}

// A run of the item in another process (a foreground run beside the service) has its staging
// files noted in the same record: while it has the record open, a pass neither clears them nor
// writes the record anew; once it is gone, the next pass clears what it left.
TEST(StagingRecordShared, AnotherProcessesCopiesUnderWayAreLeftAlone) {
  test_support::TempDir dir;
  fs::path const record_file = dir.path() / "item.staging";
  fs::path const part = dir.path() / "a.txt.kvo-part";
  test_support::write_file(part, "under way");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Utilities::staging::Record record(record_file);
    if (!record.note({Utilities::staging::Kind::Local, Utilities::from_path(part), {}})) ::_exit(1);
    char const one = 1;
    if (::write(ready[1], &one, 1) < 0) ::_exit(3);
    ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto const pass = [&] {
    Utilities::staging::Record record(record_file);
    KVO_Core::clear_staging_leftovers(record, {{Utilities::from_path(dir.path()), false, false}});
  };
  pass();
  EXPECT_EQ(test_support::read_file(part), "under way");
  EXPECT_TRUE(fs::exists(record_file));
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  pass();
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(record_file));
  EXPECT_FALSE(fs::exists(dir.path() / "item.staging.lock"));
}

}  // namespace
