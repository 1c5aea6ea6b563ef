// Renames on a two-way item whatever the listing order: the new name met before or after the
// old one gives the same single rename; a name that appeared meanwhile is never replaced.
#include "core/sync/file/SyncFile.h"
#include "dirs_fixture.h"

namespace {

using namespace dirs_test;
using Utilities::LogLevel;

// Parameterised on listing order: true puts the new name before the old one in each walk, false
// puts it after, and every TEST_P below runs both orders.
class Renames : public DirItem, public testing::WithParamInterface<bool> {
 protected:
  KVO_Core::SyncItem two_way() const {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    return item(flags);
  }
  // Meets exactly the given names in the given order, so the test picks the order rather than the
  // directory listing; forget_unseen runs only after the whole walk, once every name has had its
  // chance to be met.
  void walk(std::vector<std::wstring> names) {
    KVO_Core::SyncReportGuard guard(&report);
    OrderedWalk(two_way(), count, false, &state, std::move(names))();
    state.forget_unseen();
  }

  // Kept across walks, so a second walk decides renames against what the first one remembered.
  KVO_Core::SyncState state{w(src), w(dst)};
};

TEST_P(Renames, SourceRenameBecomesOneTargetRenameInEitherOrder) {
  bool const new_first = GetParam();
  put(src / "a.txt", "alpha", 0);
  // Other content and size than a.txt, so b.txt can never be taken for the renamed file.
  put(src / "b.txt", "other content", 0);
  walk({L"a.txt", L"b.txt"});
  ASSERT_EQ(files_in(dst).size(), 2u);
  // Renamed on the source only; the target still holds a.txt, which must become c.txt instead of
  // being deleted and copied anew.
  fs::rename(src / "a.txt", src / "c.txt");
  LogLines log;
  walk(new_first ? std::vector<std::wstring>{L"c.txt", L"a.txt", L"b.txt"}
                 : std::vector<std::wstring>{L"a.txt", L"b.txt", L"c.txt"});
  EXPECT_EQ(files_in(dst), (Files{{"b.txt", "other content"}, {"c.txt", "alpha"}}));
  EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_target"), 1u);
  EXPECT_EQ(log.count(LogLevel::Info, "target_deleted_source_missing"), 0u);
  EXPECT_EQ(log.count(LogLevel::Info, "copied_source_to_target"), 0u);
  EXPECT_EQ(state.find(L"a.txt"), nullptr);
  ASSERT_NE(state.find(L"c.txt"), nullptr);
  EXPECT_TRUE(report.errors.empty());
}

TEST_P(Renames, TargetRenameBecomesOneSourceRenameInEitherOrder) {
  bool const new_first = GetParam();
  put(src / "a.txt", "alpha", 0);
  walk({L"a.txt"});
  // Renamed on the target this time, so the rename must be carried back to the source.
  fs::rename(dst / "a.txt", dst / "z.txt");
  LogLines log;
  walk(new_first ? std::vector<std::wstring>{L"z.txt", L"a.txt"}
                 : std::vector<std::wstring>{L"a.txt", L"z.txt"});
  EXPECT_EQ(files_in(src), (Files{{"z.txt", "alpha"}}));
  EXPECT_EQ(files_in(dst), (Files{{"z.txt", "alpha"}}));
  EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_source"), 1u);
}

// Forty remembered files of one size: one whose time alone fits the renamed file is its old name;
// when all share the time as well nothing tells which was renamed, whether the untouched ones
// were met before the new name or after it.
TEST_P(Renames, AmongManyOfOneSizeOnlyTheOneTimeThatFitsIsRenamed) {
  bool const new_first = GetParam();
  // With a time each (10 * i), only f17's time fits moved.txt and it is renamed; with one shared
  // time all 40 fit equally, so moved.txt is copied instead of renamed.
  for (bool const one_time : {false, true}) {
    SCOPED_TRACE(one_time ? "one time" : "a time each");
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::create_directories(src);
    fs::create_directories(dst);
    // Each round starts from empty folders and empty state, so the first round's entries cannot
    // decide the second round.
    state = KVO_Core::SyncState(w(src), w(dst));
    std::vector<std::wstring> names;
    for (int i = 0; i < 40; ++i) {
      std::string const name = "f" + std::to_string(i) + ".txt";
      put(src / name, "same", one_time ? 0 : 10 * i);
      names.push_back(Utilities::util::string_to_wstring(name));
    }
    walk(names);
    fs::rename(src / "f17.txt", src / "moved.txt");
    if (new_first)
      names.insert(names.begin(), L"moved.txt");
    else
      names.push_back(L"moved.txt");
    LogLines log;
    walk(names);
    Files const target = files_in(dst);
    // Forty either way: moved.txt replaces f17.txt by a rename or by a copy with f17.txt gone.
    EXPECT_EQ(target.size(), 40u);
    EXPECT_EQ(target.count("f17.txt"), 0u);
    EXPECT_EQ(target.count("moved.txt"), 1u);
    EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_target"), one_time ? 0u : 1u);
    EXPECT_EQ(log.count(LogLevel::Info, "copied_source_to_target"), one_time ? 1u : 0u);
    EXPECT_TRUE(report.errors.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, Renames, testing::Bool(),
                         [](auto const& info) { return info.param ? "NewFirst" : "OldFirst"; });

// a.txt and b.txt have the same content and time, so a2.txt fits two old names and is copied;
// d.txt changed on the target, so d2.txt is copied too.
TEST_F(DirItem, NoRenameWhenTwoOldNamesFitOrTheOldOneChanged) {
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  put(src / "a.txt", "same", 0);
  put(src / "b.txt", "same", 0);
  put(src / "d.txt", "dddd!", 0);
  run(item(flags));
  fs::rename(src / "a.txt", src / "a2.txt");
  fs::remove(src / "b.txt");
  fs::rename(src / "d.txt", src / "d2.txt");
  put(dst / "d.txt", "DDDD!", 500);  // changed on the other side: no rename of it
  LogLines log;
  run(item(flags));
  EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_target"), 0u);
  EXPECT_EQ(files_in(dst).count("a2.txt"), 1u);
  EXPECT_EQ(files_in(dst).count("b.txt"), 0u);
  EXPECT_EQ(files_in(dst).count("d2.txt"), 1u);
}

// rename_path must fail and leave both files as they were when the new name is taken, yet succeed
// into a folder that does not exist yet.
TEST_F(DirItem, RenameNeverReplacesAFileAtTheNewName) {
  put(src / "old.txt", "old", 0);
  put(src / "new.txt", "appeared", 0);
  std::uint64_t n = 0;
  // A context and job built by hand, with no pass run, so that rename_path can be called on its
  // own.
  KVO_Core::PassContext context(item({}), n, false, nullptr, L"", L"");
  KVO_Core::SyncFile job(context, context.item);
  KVO_Core::SyncReportGuard guard(&report);
  EXPECT_FALSE(job.rename_path(w(src / "old.txt"), w(src / "new.txt"), true));
  EXPECT_EQ(test_support::read_file(src / "old.txt"), "old");
  EXPECT_EQ(test_support::read_file(src / "new.txt"), "appeared");
  EXPECT_TRUE(job.rename_path(w(src / "old.txt"), w(src / "sub/moved.txt"), true));
  EXPECT_EQ(test_support::read_file(src / "sub/moved.txt"), "old");
}

// A file replaced by another of the same size and time looks like a rename by size and time;
// on local sides only one whose content is the old file's is renamed, the rest is copied.
TEST_F(DirItem, RenameByMetadataOnlyWhenTheContentIsTheOldFiles) {
  // on_source picks the side where a.txt is replaced by b.txt; renamed says whether exactly one
  // rename message is expected.
  struct Case {
    char const* name;
    bool on_source;
    std::set<KVO_Core::CompareItem> items;
    std::string new_content;
    bool renamed;
  };
  using KVO_Core::CompareItem;
  for (Case const& c : std::vector<Case>{
           {"other content, size and time, source",
            true,
            {CompareItem::Size, CompareItem::Time},
            "bravo",
            false},
           {"other content, size and time, target",
            false,
            {CompareItem::Size, CompareItem::Time},
            "bravo",
            false},
           {"other content, content test, source", true, {CompareItem::Content}, "bravo", false},
           {"same content, size and time, source",
            true,
            {CompareItem::Size, CompareItem::Time},
            "alpha",
            true},
           {"same content, content test, target", false, {CompareItem::Content}, "alpha", true},
       }) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    // Removing the state file too gives each case a first run with nothing remembered.
    fs::remove_all(state_file);
    fs::create_directories(src);
    fs::create_directories(dst);
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    KVO_Core::CompareItems items;
    items.items = c.items;
    KVO_Core::SyncItem const it(L"dirs", KVO_Core::SyncItemType::Directory, w(src), w(dst), L"",
                                KVO_Core::Exclusions{}, flags, items);
    put(src / "a.txt", "alpha", 0);
    run(it);
    ASSERT_EQ(files_in(dst), (Files{{"a.txt", "alpha"}}));

    fs::path const side = c.on_source ? src : dst;
    fs::remove(side / "a.txt");
    // "bravo" has alpha's five bytes and the same time, so by size and time alone it looks like
    // a.txt renamed.
    put(side / "b.txt", c.new_content, 0);
    LogLines log;
    run(it);
    // A second run must change nothing, showing the first one settled both sides.
    run(it);
    Files const expected{{"b.txt", c.new_content}};
    EXPECT_EQ(files_in(src), expected);
    EXPECT_EQ(files_in(dst), expected);
    // The bare prefix counts renames in either direction.
    EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_"), c.renamed ? 1u : 0u);
    EXPECT_TRUE(report.errors.empty());
  }
}

}  // namespace
