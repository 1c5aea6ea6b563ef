// The files kept beside the configuration for each item (state, settled pairs, staging record,
// status) belong to that item alone: names that look alike as file names never share or take
// them, a rename takes them along, a removal takes only its own, a name too long for them is
// refused, and a pass of an item removed meanwhile leaves none behind.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/small_files.h"
#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

class ItemFiles : public FrontEnd {
 protected:
  fs::path state_dir() const { return data_dir() / "state"; }
  fs::path src(std::string const& n) const { return files / ("src_" + n); }
  fs::path dst(std::string const& n) const { return files / ("dst_" + n); }

  // Two-way tree items, each over its own pair of folders holding "a.txt" and "keep.txt" (a
  // target emptied by a deletion would be taken for an unmounted one).
  void configure(std::vector<std::string> const& names) {
    std::vector<Item> items;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string const n = std::to_string(i);
      test_support::write_file(src(n) / "a.txt", "alpha " + n);
      test_support::write_file(src(n) / "keep.txt", "kept " + n);
      fs::create_directories(dst(n));
      items.push_back(tree_item(names[i], src(n), dst(n), true));
      items.back().cycle = "3600";
    }
    write_config(config_with_bin(items));
  }

  void run_ok(std::string const& name) {
    Outcome const run = cli({"run", name});
    ASSERT_EQ(run.status, 0) << name << "\n" << run.out << run.err;
  }
};

// "p/q" and "p_q" were the same file name: removing one took the other's state, and a file
// deleted in the other's target was copied back.
TEST_F(ItemFiles, NamesThatLookAlikeKeepTheirOwnFiles) {
  configure({"p/q", "p_q", "p:q"});
  for (char const* name : {"p/q", "p_q", "p:q"}) ASSERT_NO_FATAL_FAILURE(run_ok(name));
  EXPECT_EQ(names_in(state_dir()).size(), 3u) << ::testing::PrintToString(names_in(state_dir()));
  EXPECT_EQ(names_in(data_dir() / "status").size(), 3u);

  ASSERT_EQ(cli({"item", "remove", "p/q", "--yes"}).status, 0);
  fs::remove(dst("1") / "a.txt");
  ASSERT_NO_FATAL_FAILURE(run_ok("p_q"));
  EXPECT_FALSE(fs::exists(src("1") / "a.txt")) << "the deletion came back";
  EXPECT_TRUE(fs::exists(status_file("p_q")));
  ASSERT_EQ(names_in(state_dir()).size(), 2u);
}

// Mending a refused "a/b" by renaming it must not touch the good item "a_b".
TEST_F(ItemFiles, MendingARefusedLookAlikeKeepsTheOthersFiles) {
  configure({"a_b"});
  std::string config = test_support::read_file(config_file());
  std::string const list = "\"Syncitems\": {";
  config.insert(config.find(list) + list.size(), R"(
    "Syncitem": {"name": "a/b", "type": "Verzeichnisbaum", "source": ")" +
                                                     json_text(src("x").string()) +
                                                     R"(", "target": ")" +
                                                     json_text(dst("x").string()) +
                                                     R"(", "wildcard": "", "SyncCycle": "60",
      "syncflags": {"twoWaySync": "yes"}},)");
  write_config(config);
  ASSERT_NO_FATAL_FAILURE(run_ok("a_b"));
  std::vector<std::string> const kept = names_in(state_dir());
  ASSERT_FALSE(kept.empty());
  Outcome const mended = cli({"item", "set", "a/b", "twoWaySync=false", "name=c", "--create"});
  ASSERT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_EQ(names_in(state_dir()), kept);
  EXPECT_TRUE(fs::exists(status_file("a_b")));
}

// A rename takes every file of the item along and leaves none under the old name.
TEST_F(ItemFiles, ARenameTakesEveryFileAlong) {
  configure({"x"});
  ASSERT_NO_FATAL_FAILURE(run_ok("x"));
  test_support::write_file(state_dir() / "x.settled", "settled\n");
  test_support::write_file(state_dir() / "x.staging", "");
  std::string const state = test_support::read_file(state_dir() / "x.tsv");
  ASSERT_FALSE(state.empty());
  ASSERT_TRUE(fs::exists(status_file("x")));

  Outcome const renamed = cli({"item", "set", "x", "name=y"});
  ASSERT_EQ(renamed.status, 0) << renamed.out << renamed.err;
  EXPECT_EQ(names_in(state_dir()), (std::vector<std::string>{"y.settled", "y.staging", "y.tsv"}));
  EXPECT_EQ(names_in(data_dir() / "status"), (std::vector<std::string>{"y.status"}));
  EXPECT_EQ(test_support::read_file(state_dir() / "y.tsv"), state);
  // The remembered state still holds: a deletion in the target goes to the source.
  fs::remove(dst("0") / "a.txt");
  ASSERT_NO_FATAL_FAILURE(run_ok("y"));
  EXPECT_FALSE(fs::exists(src("0") / "a.txt"));
}

// Every pass of an item whose files cannot be named failed to keep its state.
TEST_F(ItemFiles, ANameTooLongForItsFilesIsRefused) {
  configure({"fine"});
  std::string const base = test_support::read_file(config_file());
  std::string const long_name(260, 'n');
  Outcome const added =
      cli({"item", "add", long_name, "--type", "Verzeichnisbaum", "--source", src("0").string(),
           "--target", (files / "other").string(), "--create"});
  EXPECT_EQ(added.status, 1) << added.out << added.err;
  EXPECT_NE(added.err.find("too long"), std::string::npos) << added.err;
  EXPECT_EQ(test_support::read_file(config_file()), base);
  Outcome const renamed = cli({"item", "set", "fine", "name=" + long_name});
  EXPECT_EQ(renamed.status, 1) << renamed.out << renamed.err;
  EXPECT_NE(renamed.err.find("too long"), std::string::npos) << renamed.err;
  EXPECT_EQ(test_support::read_file(config_file()), base);

  // Written by hand, the service refuses it and says why.
  configure({"fine", long_name});
  Outcome const status = cli({"status"});
  EXPECT_EQ(status.status, 1) << status.out;
  EXPECT_NE(status.out.find("too long"), std::string::npos) << status.out;
}

// Files stored under the names of earlier versions are found where the name is the item's alone.
TEST_F(ItemFiles, FilesUnderAnEarlierNameAreFoundWhenTheyAreTheItemsAlone) {
  configure({"x:y"});
  ASSERT_NO_FATAL_FAILURE(run_ok("x:y"));
  std::vector<std::string> const made = names_in(state_dir());
  ASSERT_EQ(made.size(), 1u);
  // As an earlier version named them.
  fs::rename(state_dir() / made[0], state_dir() / "x_y.tsv");
  fs::create_directories(data_dir() / "status");
  for (std::string const& name : names_in(data_dir() / "status"))
    fs::rename(data_dir() / "status" / name, data_dir() / "status/x_y.status");

  fs::remove(dst("0") / "a.txt");
  ASSERT_NO_FATAL_FAILURE(run_ok("x:y"));
  EXPECT_FALSE(fs::exists(src("0") / "a.txt")) << "the deletion came back";
  EXPECT_FALSE(fs::exists(state_dir() / "x_y.tsv"));
  EXPECT_FALSE(fs::exists(data_dir() / "status/x_y.status"));
  EXPECT_EQ(names_in(state_dir()), made);

  // Shared by two names, such a file is neither's to take.
  configure({"x:y", "x/y"});
  test_support::write_file(state_dir() / "x_y.tsv", "whose?\n");
  EXPECT_EQ(cli({"item", "list"}).status, 0);
  EXPECT_EQ(test_support::read_file(state_dir() / "x_y.tsv"), "whose?\n");
}

// An item removed or renamed while its pass runs: the pass ends without writing its state or
// status, which would otherwise stand there again for a later item of that name.
class ItemFilesConcurrency : public ItemFiles,
                             public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(ItemFilesConcurrency, APassOfAnItemGoneMeanwhileWritesNoFilesOfIt) {
  service_test::write_small_files(src("0"), 1500);
  fs::create_directories(dst("0"));
  write_config(config_with_bin({tree_item("two", src("0"), dst("0"), true)}));
  start();
  ASSERT_NO_FATAL_FAILURE(halt_when_copying(dst("0") / "one", 0));
  Outcome const edit = cli(GetParam());
  ::kill(pid, SIGCONT);
  ASSERT_EQ(edit.status, 0) << edit.out << edit.err;
  // The reload stops the pass first.
  ASSERT_TRUE(eventually([&] { return log_count("Configuration read again") > 0; }, 120s)) << log();
  ASSERT_EQ(terminate(), 0);
  EXPECT_FALSE(fs::exists(state_dir() / "two.tsv"));
  EXPECT_FALSE(fs::exists(status_file("two")));
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ItemFilesConcurrency,
    ::testing::Values(std::vector<std::string>{"item", "remove", "two", "--yes"},
                      std::vector<std::string>{"item", "set", "two", "name=three"}),
    [](auto const& info) { return info.param[1] == "remove" ? "Removed" : "Renamed"; });

}  // namespace
