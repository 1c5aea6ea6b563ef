// Folders deleted or renamed in the source of a one-way item that syncs deletions: their files go
// the way deleted files go (the recycle bin here), the emptied folders go (also those that held
// no copied file), and what the user changed or added in such a folder on the target stays. Links
// found only in the target folder of a directory item go to the link job like every other link.
#include "core/versions/BinNames.h"
#include "service_fixture.h"

namespace {

using namespace service_test;

class DeletedFolders : public Service {
 protected:
  fs::path bin() const { return files.path() / "bin"; }

  std::string bin_settings() const {
    return R"(, "DeleteMode": "RecycleBin", "RecycleBinPath": ")" + json_text(bin().string()) +
           "\"";
  }

  // The contents of the bin items of files once named `name` in `folder`.
  std::vector<std::string> binned(fs::path const& folder, std::string const& name) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(bin() / folder.relative_path(), ec)) {
      auto const stamp = KVO_Core::restore::stamped(entry.path().filename().string());
      if (stamp && stamp->second == name) found.push_back(test_support::read_file(entry.path()));
    }
    return found;
  }
};

TEST_F(DeletedFolders, AMirrorCarriesDeletedAndRenamedFoldersThroughTheBin) {
  // With a state of deletions only, and with one that remembers its pairs (moves tracked).
  std::vector<Item> const items = {
      tree_item("plain", files / "src/plain", files / "dst/plain", false,
                R"(, "syncDeletions": "true")"),
      tree_item("remembering", files / "src/remembering", files / "dst/remembering", false,
                R"(, "syncDeletions": "true", "trackMoves": "true")")};
  for (Item const& i : items) {
    test_support::write_file(i.source / "keep.txt", "kept");
    test_support::write_file(i.source / "gone/a.txt", "a of " + i.name);
    test_support::write_file(i.source / "gone/deep/b.txt", "bee of " + i.name);
    test_support::write_file(i.source / "old/c.txt", "cee-cee of " + i.name);
  }
  write_config(config_json(items, bin_settings()));
  start();
  for (Item const& i : items)
    ASSERT_TRUE(eventually([&] { return tree_of(i.target) == tree_of(i.source); }, 30s)) << log();

  for (Item const& i : items) {
    fs::remove_all(i.source / "gone");
    fs::rename(i.source / "old", i.source / "new");
  }
  for (Item const& i : items) {
    SCOPED_TRACE(i.name);
    EXPECT_TRUE(eventually([&] { return tree_of(i.target) == tree_of(i.source); }, 30s)) << log();
    EXPECT_EQ(binned(i.target / "gone", "a.txt"), std::vector<std::string>{"a of " + i.name});
    EXPECT_EQ(binned(i.target / "gone/deep", "b.txt"),
              std::vector<std::string>{"bee of " + i.name});
    EXPECT_EQ(status_of(i.name)["errors"], "0") << log();
  }
  // Only the plain mirror copies the renamed folder's file anew and bins the old one; the other
  // renames it in the target.
  EXPECT_EQ(binned(files / "dst/plain/old", "c.txt"), std::vector<std::string>{"cee-cee of plain"});
  EXPECT_TRUE(binned(files / "dst/remembering/old", "c.txt").empty());
  EXPECT_EQ(terminate(), 0);
}

TEST_F(DeletedFolders, WhatTheUserChangedOrAddedInADeletedFolderIsNotLost) {
  // An item that remembers its pairs leaves such files in place; a plain mirror knows its own
  // copies by their records, and deletes nothing there without the person's word.
  Item const remembering =
      tree_item("remembering", files / "src/remembering", files / "dst/remembering", false,
                R"(, "syncDeletions": "true", "trackMoves": "true")");
  Item const plain = tree_item("plain", files / "src/plain", files / "dst/plain", false,
                               R"(, "syncDeletions": "true")");
  for (Item const& i : {remembering, plain}) {
    test_support::write_file(i.source / "keep.txt", "kept");
    test_support::write_file(i.source / "dir/a.txt", "synced");
    test_support::write_file(i.source / "dir/b.txt", "synced");
    test_support::write_file(i.source / "dir/sub/c.txt", "synced");
  }
  write_config(config_json({remembering, plain}, bin_settings()));
  start();
  for (Item const& i : {remembering, plain})
    ASSERT_TRUE(eventually([&] { return tree_of(i.target) == tree_of(i.source); }, 30s)) << log();

  // Changed while the service is down: no pass meets the user's files before the folder goes.
  ASSERT_EQ(terminate(), 0);
  for (Item const& i : {remembering, plain}) {
    test_support::write_file(i.target / "dir/b.txt", "changed by the user");
    test_support::write_file(i.target / "dir/mine.txt", "added by the user");
    test_support::write_file(i.target / "dir/own/x.txt", "added by the user");
    fs::remove_all(i.source / "dir");
  }
  start();
  fs::path const kept = remembering.target / "dir";
  fs::path const held = plain.target / "dir";
  auto const plain_before = tree_of(held);
  ASSERT_TRUE(eventually([&] { return !fs::exists(kept / "sub"); }, 30s)) << log();
  ASSERT_TRUE(eventually(
      [&] {
        return status_of(plain.name)["first_error"].find("this item never wrote") !=
               std::string::npos;
      },
      30s))
      << log();
  std::this_thread::sleep_for(2500ms);  // more passes: none of them takes the user's files
  std::map<std::string, std::string> const expected = {{"b.txt", "changed by the user"},
                                                       {"mine.txt", "added by the user"},
                                                       {"own", "/"},
                                                       {"own/x.txt", "added by the user"}};
  EXPECT_EQ(tree_of(kept), expected) << log();
  EXPECT_EQ(status_of(remembering.name)["errors"], "0") << log();
  EXPECT_EQ(tree_of(held), plain_before) << log();
  EXPECT_EQ(status_of(plain.name)["errors"], "1") << log();
  EXPECT_EQ(terminate(), 0);
}

// A mirror that remembers its pairs also remembers the folders it synced: one deleted in the
// source goes from the target although no file of it was remembered (only empty folders in it,
// or only empty files, which are not copied), across a restart. Folders the user made in the
// target stay, also inside such a folder.
TEST_F(DeletedFolders, ARememberingMirrorCarriesDeletedFoldersThatHeldNoCopiedFile) {
  Item const mirror = tree_item("mirror", files / "src", files / "dst", false,
                                R"(, "syncDeletions": "true", "trackMoves": "true")");
  test_support::write_file(mirror.source / "keep.txt", "kept");
  fs::create_directories(mirror.source / "hollow/a/b");
  test_support::write_file(mirror.source / "blank/e.txt", "");
  fs::create_directories(mirror.source / "blank/sub");
  fs::create_directories(mirror.source / "holds/a");
  fs::create_directories(mirror.target / "mine/inner");
  write_config(config_json({mirror}, bin_settings()));
  start();
  std::map<std::string, std::string> const synced = {
      {"keep.txt", "kept"}, {"hollow", "/"},    {"hollow/a", "/"}, {"hollow/a/b", "/"},
      {"blank", "/"},       {"blank/sub", "/"}, {"holds", "/"},    {"holds/a", "/"},
      {"mine", "/"},        {"mine/inner", "/"}};
  ASSERT_TRUE(eventually([&] { return tree_of(mirror.target) == synced; }, 30s)) << log();
  ASSERT_TRUE(eventually([&] { return status_of("mirror")["errors"] == "0"; })) << log();

  ASSERT_EQ(terminate(), 0);
  for (char const* gone : {"hollow", "blank", "holds"}) fs::remove_all(mirror.source / gone);
  fs::create_directories(mirror.target / "holds/own");
  start();
  std::map<std::string, std::string> const left = {
      {"keep.txt", "kept"}, {"holds", "/"}, {"holds/own", "/"}, {"mine", "/"}, {"mine/inner", "/"}};
  EXPECT_TRUE(eventually([&] { return tree_of(mirror.target) == left; }, 30s)) << log();
  std::this_thread::sleep_for(2500ms);  // more passes: none of them takes the user's folders
  EXPECT_EQ(tree_of(mirror.target), left) << log();
  EXPECT_EQ(status_of("mirror")["errors"], "0") << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(DeletedFolders, LinksOnlyInTheTargetOfADirectoryItemGoToTheLinkJob) {
  struct Row {
    std::string name;
    bool two_way;
    std::string flags;
    bool in_target;  // the target-only link is there at the end
    bool in_source;  // and it was copied back to the source
  };
  std::string const as_link = R"(, "symlinks": "asLink")";
  std::vector<Row> const rows = {
      {"mirror", false, as_link + R"(, "syncDeletions": "true")", false, false},
      {"twoway", true, as_link, true, true},
      {"oneway", false, as_link, true, false},
  };
  std::vector<Item> items;
  for (Row const& row : rows) {
    Item i =
        item(row.name, files / "src" / row.name, files / "dst" / row.name, row.two_way, row.flags);
    i.type = "Verzeichnis";
    test_support::write_file(i.source / "keep.txt", "kept");
    fs::create_directories(i.target);
    fs::create_symlink("keep.txt", i.target / "extra");
    items.push_back(i);
  }
  write_config(config_json(items));
  start();
  for (std::size_t n = 0; n < rows.size(); ++n) {
    Row const& row = rows[n];
    Item const& i = items[n];
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(eventually([&] { return fs::exists(i.target / "keep.txt"); }, 30s)) << log();
    if (!row.in_target) {
      EXPECT_TRUE(eventually([&] { return !fs::is_symlink(i.target / "extra"); })) << log();
    }
    if (row.in_source) {
      EXPECT_TRUE(eventually([&] { return fs::is_symlink(i.source / "extra"); })) << log();
    }
  }
  std::this_thread::sleep_for(2500ms);  // more passes change nothing
  for (std::size_t n = 0; n < rows.size(); ++n) {
    SCOPED_TRACE(rows[n].name);
    EXPECT_EQ(fs::is_symlink(items[n].target / "extra"), rows[n].in_target);
    EXPECT_EQ(fs::is_symlink(items[n].source / "extra"), rows[n].in_source);
    if (rows[n].in_source && fs::is_symlink(items[n].source / "extra")) {
      EXPECT_EQ(fs::read_symlink(items[n].source / "extra"), "keep.txt");
    }
    EXPECT_EQ(status_of(rows[n].name)["errors"], "0") << log();
  }
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
