// A folder pair's listings are taken once and read by all its visits; where the pass itself
// renamed a file in a target folder whose listing is still to be read, that visit lists it anew
// and does not take the old name for a file only the target has. In a target folder the pass made,
// a name its listing lacks is taken as missing, and a file put there since is still kept.
#include <fcntl.h>
#include <unistd.h>

#include "tree_fixture.h"

namespace {

using namespace tree_test;
using Utilities::LogLevel;

TEST_F(TreeItem, ARenameInTheTargetIsNotMetAgainAsATargetOnlyFile) {
  struct Case {
    char const* name;
    char const* to;
  } const cases[] = {{"renamed in its folder", "a/y.txt"},
                     {"moved into a subfolder", "a/sub/x.txt"},
                     {"moved out to the root", "x.txt"}};
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(dst);
    fs::remove(state_file);
    fill(src, {{"a/x.txt", "the one with this size"}, {"a/sub/keep.txt", "k"}, {"top.txt", "t"}});
    ASSERT_TRUE(run(item(flags)).ran);
    ASSERT_EQ(snapshot(dst), snapshot(src));
    fs::rename(src / "a" / "x.txt", src / c.to);

    engine_test::LogLines log;
    ASSERT_TRUE(run(item(flags)).ran);
    EXPECT_EQ(snapshot(dst), snapshot(src));
    EXPECT_EQ(log.count(LogLevel::Info, "renamed_in_target"), 1u);
    // No look for the old name on either side: the visit knew it was gone.
    std::string const old_name = (dst / "a" / "x.txt").string();
    EXPECT_EQ(log.count(LogLevel::Info, old_name), 1u) << "only the rename names it";
    EXPECT_TRUE(report.errors.empty());
  }
}

// Makes `file` with `text` unless something is at its name already; false then.
bool made_anew(fs::path const& file, std::string const& text) {
  int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool const written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Whichever copy runs first, someone puts a file under the other one's name in the new folder.
TEST_F(TreeItem, AFileMadeInANewTargetFolderAfterItsListingIsKept) {
  std::string const small = "source b";
  put(src / "new/a.txt", std::string(3 << 20, 'a'), 10);
  put(src / "new/b.txt", small, 10);
  RecordingSink sink;
  std::atomic<bool> made{false};
  std::string made_name;
  sink.on_bytes = [&](std::uint64_t bytes) {
    if (made.exchange(true)) return;
    made_name = bytes <= small.size() ? "a.txt" : "b.txt";
    // On a slow machine the other copy may have ended before this one reports: the file is then
    // made under the name of the copy under way, which waits for this call.
    if (!made_anew(dst / "new" / made_name, "made meanwhile")) {
      made_name = made_name == "a.txt" ? "b.txt" : "a.txt";
      ASSERT_TRUE(made_anew(dst / "new" / made_name, "made meanwhile"));
    }
    fs::last_write_time(dst / "new" / made_name, at(20));
  };
  run(item(KVO_Core::SyncFlags{}));
  ASSERT_TRUE(made.load());
  EXPECT_EQ(test_support::read_file(dst / "new" / made_name), "made meanwhile");
  EXPECT_EQ(count, 1u);
  for (auto const& entry : fs::directory_iterator(dst / "new"))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".kvo-part")) << entry.path();
}

// A first copy says one line per file it copies: the walk listed the new target folders and found
// the files absent, and that is no news of its own.
TEST_F(TreeItem, AFirstCopyLogsOneLinePerCopy) {
  fill(src, {{"a.txt", "a"}, {"d/b.txt", "b"}, {"d/e/c.txt", "c"}});
  fs::create_directories(dst / "d");
  engine_test::LogLines log;
  ASSERT_TRUE(run(item(KVO_Core::SyncFlags{})).ran);
  EXPECT_EQ(snapshot(dst), snapshot(src));
  EXPECT_EQ(log.count(LogLevel::Info, "copied_source_to_target"), 3u);
  EXPECT_EQ(log.count(LogLevel::Info, "file_not_exist"), 0u);
}

}  // namespace
