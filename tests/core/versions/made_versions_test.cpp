#include "core/versions/MadeVersions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

using namespace KVO_Core;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// What one pass notes and forgets is what the next one reads, however the journal was cut: a line
// torn by a kill or garbled names nothing, and what it was about stays as it was.
TEST(MadeVersions, TheNextPassReadsWhatTheLastNotedAndForgot) {
  TempDir dir;
  auto const file = dir.path() / "state" / "item.versions";
  {
    generations::MadeVersions made(file);
    made.made(L"/t/a.txt.bak.1", 3);
    made.made(L"acct:/t/b c%.txt.bak.2", 0);
    made.made(L"/t/a.txt.bak.3", 5);
    made.forget(L"/t/a.txt.bak.3");
    made.forget(L"/t/never-noted.bak.1");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string const written = read_file(file);
  write_file(file,
             written + "+ 12 %2Ft%2Fgarbled\n? 4 %2Ft%2Fx\n+ x %2Ft%2Fy\n- %2Ft%2Fa.txt.bak.1");

  generations::MadeVersions const again(file);
  EXPECT_EQ(again.size_of(L"/t/a.txt.bak.1"), 3u) << "a torn last line forgets nothing";
  EXPECT_EQ(again.size_of(L"acct:/t/b c%.txt.bak.2"), 0u);
  EXPECT_EQ(again.size_of(L"/t/a.txt.bak.3"), std::nullopt);
  EXPECT_EQ(again.size_of(L"/t/garbled"), 12u);
  EXPECT_EQ(again.size_of(L"/t/x"), std::nullopt);
  EXPECT_EQ(again.size_of(L"/t/y"), std::nullopt);
}

// The journal stands only while it names a version.
TEST(MadeVersions, NoJournalOnceNothingIsNoted) {
  TempDir dir;
  auto const file = dir.path() / "item.versions";
  {
    generations::MadeVersions made(file);
    made.made(L"/t/a.bak.1", 1);
    made.forget(L"/t/a.bak.1");
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  { generations::MadeVersions const untouched(file); }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
