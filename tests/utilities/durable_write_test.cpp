// Whole-file replacement: the old file keeps its bytes and mode on every failure, each writer
// writes under a temporary name of its own, and nothing else beside the file is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utilities/DurableWrite.h"

namespace {

namespace fs = std::filesystem;
using Utilities::FilesystemUtil::replace_file_durably;

std::vector<std::string> names_in(fs::path const& folder) {
  std::vector<std::string> names;
  for (auto const& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(fs::path const& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(DurableWrite, ReplacesKeepingTheModeAndCreatesNewFilesPrivate) {
  test_support::TempDir dir;
  test_support::write_file(dir / "kept", "old");
  ::chmod((dir / "kept").c_str(), 0640);
  auto const replaced = replace_file_durably(dir / "kept", "new");
  EXPECT_EQ(test_support::read_file(dir / "kept"), "new");
  EXPECT_EQ(mode_of(dir / "kept"), 0640u);
  EXPECT_EQ(replaced.written.st_size, 3);
  EXPECT_EQ(replaced.folder_sync_error, 0);

  replace_file_durably(dir / "fresh", "x");
  EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh", "kept"}));
}

// Names another writer may be writing under (the plain ".tmp" name of older writers, a
// temporary name like ours) and what else may stand there: none is touched or written through.
TEST(DurableWrite, WhatStandsBesideIsLeftAlone) {
  struct Case {
    char const* name;
    void (*place)(fs::path const& at, fs::path const& outside);
  } const cases[] = {
      {"f.tmp", [](fs::path const& at, fs::path const&) { test_support::write_file(at, "half"); }},
      {"f.Ab3xZ9.tmp",
       [](fs::path const& at, fs::path const&) { test_support::write_file(at, "half"); }},
      {"f.tmp", [](fs::path const& at, fs::path const&) { fs::create_directory(at); }},
      {"f.tmp",
       [](fs::path const& at, fs::path const& outside) { fs::create_symlink(outside, at); }},
  };
  for (auto const& c : cases) {
    test_support::TempDir dir;
    test_support::write_file(dir / "f", "old");
    test_support::write_file(dir / "outside", "theirs");
    c.place(dir / c.name, dir / "outside");
    auto const before = test_support::read_file(dir / c.name);
    replace_file_durably(dir / "f", "new");
    EXPECT_EQ(test_support::read_file(dir / "f"), "new") << c.name;
    EXPECT_EQ(test_support::read_file(dir / "outside"), "theirs") << c.name;
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / c.name))) << c.name;
    EXPECT_EQ(test_support::read_file(dir / c.name), before) << c.name;
    EXPECT_EQ(names_in(dir.path()).size(), 3u) << c.name << ": a temporary file was left";
  }
}

TEST(DurableWrite, AGivenModeReplacesTheOldOne) {
  test_support::TempDir dir;
  test_support::write_file(dir / "f", "old");
  ::chmod((dir / "f").c_str(), 0644);
  replace_file_durably(dir / "f", "new", 0600);
  EXPECT_EQ(mode_of(dir / "f"), 0600u);
}

// Writers of one file at once never meet in a temporary file: every write succeeds, and the file
// always holds one writer's whole content.
TEST(DurableWriteConcurrency, WritersOfOneFileAtOnceEachPutAWholeFile) {
  test_support::TempDir dir;
  fs::path const file = dir / "f";
  std::size_t const size = 256 * 1024;
  replace_file_durably(file, std::string(size, 'a'));
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string const seen = test_support::read_file(file);
      if (seen.size() != size || seen.find_first_not_of(seen.front()) != std::string::npos) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (char fill : {'b', 'c', 'd', 'e'}) {
    writers.emplace_back([&, fill] {
      for (int i = 0; i < 25; ++i) {
        try {
          replace_file_durably(file, std::string(size, fill));
        } catch (std::system_error const&) {
          ++failures;
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
}

TEST(DurableWrite, AMissingFolderFailsWithoutCreatingAnything) {
  test_support::TempDir dir;
  EXPECT_THROW(replace_file_durably(dir / "no/such/f", "x"), std::system_error);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

}  // namespace
