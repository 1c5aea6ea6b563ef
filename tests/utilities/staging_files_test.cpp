// Staging names: the usual "<name>.kvo-part" where it fits, a shorter one in the same folder
// where it would pass the limit of a name, and the next free one where a name is in use.
#include "utilities/StagingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace {

namespace fs = std::filesystem;
using Utilities::staging::staging_path;

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (auto const& entry : fs::directory_iterator("/proc/self/fd")) count += entry.exists();
  return count;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

std::size_t utf8_bytes(std::wstring const& text) {
  return Utilities::util::wstring_to_string(text).size();
}

TEST(StagingFiles, NamesFitTheLimitAndStayInTheirFolder) {
  struct Case {
    char const* name;
    std::wstring file;
    bool shortened;
  };
  std::wstring const e_acute(1, L'\u00e9');
  for (Case const& c : std::vector<Case>{
           {"246 bytes", std::wstring(246, L'a'), false},
           {"247 bytes", std::wstring(247, L'a'), true},
           {"255 bytes", std::wstring(255, L'a'), true},
           {"255 bytes of two-byte characters",
            [&] {
              std::wstring s;
              for (int i = 0; i < 127; ++i) s += e_acute;
              return s + L"x";
            }(),
            true},
           {"a backslash is part of the name", L"a\\" + std::wstring(250, L'b'), true},
       }) {
    SCOPED_TRACE(c.name);
    std::wstring const destination = L"/some/folder/" + c.file;
    std::wstring const staged = staging_path(destination);
    ASSERT_EQ(staged.rfind(L"/some/folder/", 0), 0u);
    std::wstring const name = staged.substr(13);
    EXPECT_EQ(name.find(L'/'), std::wstring::npos);
    EXPECT_TRUE(Utilities::staging::staging_name(name));
    EXPECT_LE(utf8_bytes(name), 255u);
    EXPECT_EQ(staged == destination + L".kvo-part", !c.shortened);
    // The cut never splits a character: the name converts back to the same text.
    EXPECT_EQ(Utilities::util::string_to_wstring(Utilities::util::wstring_to_string(name)), name);
    EXPECT_EQ(staging_path(destination), staged) << "the same destination, the same name";
  }
  // Long names that share their start still get names of their own.
  std::wstring const stem(240, L's');
  EXPECT_NE(staging_path(L"/f/" + stem + L"-one"), staging_path(L"/f/" + stem + L"-two"));
}

TEST(StagingFiles, AFreeNamePassesOverNamesInUse) {
  test_support::TempDir dir;
  std::wstring const destination = Utilities::from_path(dir / "a.txt");
  using Utilities::staging::free_staging_path;
  EXPECT_EQ(free_staging_path(destination), destination + L".kvo-part");
  // A user's file (or link, or folder) of that name is passed over, never touched.
  test_support::write_file(dir / "a.txt.kvo-part", "mine");
  fs::create_symlink("nowhere", dir / "a.txt.1.kvo-part");
  fs::create_directories(dir / "a.txt.2.kvo-part");
  EXPECT_EQ(free_staging_path(destination), destination + L".3.kvo-part");
  EXPECT_EQ(test_support::read_file(dir / "a.txt.kvo-part"), "mine");
  EXPECT_TRUE(fs::is_symlink(dir / "a.txt.1.kvo-part"));
}

// The file a claim made is the one its writers get, whether the claim kept its descriptor for the
// first of them or not; a writer after a write, or a file put under the name meanwhile, gets
// nothing; and no descriptor outlives the release.
TEST(StagingFiles, AClaimedFileGoesOnlyToItsWritersAndLeavesNoDescriptor) {
  using namespace Utilities::staging;
  test_support::TempDir dir;
  fs::path const path = dir / "a.txt.kvo-part";
  std::size_t const before = open_descriptors();
  for (bool const kept_open : {true, false}) {
    SCOPED_TRACE(kept_open ? "kept open" : "closed");
    std::optional<Made> const made = claim(path, kept_open);
    ASSERT_TRUE(made);
    EXPECT_FALSE(claim(path, kept_open));  // taken
    int const writer = open_new(path, O_WRONLY, 0600);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(inode_of(writer), made->inode);
    // Empty still: a second writer opens it again.
    int const second = open_new(path, O_RDWR, 0600);
    EXPECT_EQ(inode_of(second), made->inode);
    ::close(second);
    ASSERT_EQ(::write(writer, "x", 1), 1);
    ::close(writer);
    errno = 0;
    EXPECT_EQ(open_new(path, O_WRONLY, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(release(path, *made, true));
    EXPECT_FALSE(fs::exists(path));
  }
  // A claim that no writer took, and a file someone put under the name after the claim.
  std::optional<Made> const unused = claim(path, true);
  ASSERT_TRUE(unused);
  EXPECT_TRUE(release(path, *unused, true));
  std::optional<Made> const replaced = claim(path, false);
  ASSERT_TRUE(replaced);
  test_support::write_file(dir / "theirs", "");
  fs::rename(dir / "theirs", path);
  EXPECT_EQ(open_new(path, O_WRONLY, 0600), -1);
  EXPECT_TRUE(release(path, *replaced, true));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
