// Listing a folder by path and by an open descriptor: kinds, raw names, failures.
#include "platform/FolderEntries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/FileDescriptor.h"
#include "support/temp_dir.h"

namespace {

// Keys each entry by its raw name, so comparing against an expected map ignores the order the
// listing returns; a name listed twice would keep only its last kind.
std::map<std::string, platform::FolderEntryKind> by_name(platform::FolderEntries const& listing) {
  std::map<std::string, platform::FolderEntryKind> kinds;
  for (auto const& e : listing.entries) kinds[e.name] = e.kind;
  return kinds;
}

}  // namespace

TEST(FolderEntries, KindsAndRawNamesByPathAndByDescriptor) {
  using K = platform::FolderEntryKind;
  test_support::TempDir temp;
  test_support::write_file(temp / "file", "abc");
  std::filesystem::create_directory(temp / "dir");
  // The link points at "dir" by a relative path, yet it must be reported as Link, not Directory:
  // the listing reports the entry itself without following it.
  std::filesystem::create_symlink("dir", temp / "link");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // A name that is not valid UTF-8 must come back byte for byte as the map key, not altered or
  // skipped.
  std::string const undecodable = "bad\xff\xfe";
  test_support::write_file(temp / undecodable, "");
  std::map<std::string, K> const expected{{"file", K::File},
                                          {"dir", K::Directory},
                                          {"link", K::Link},
                                          {"fifo", K::Other},
                                          {undecodable, K::File}};

  platform::FolderEntries const by_path = platform::list_folder(temp.path().string());
  EXPECT_EQ(by_path.error, 0);
  EXPECT_EQ(by_name(by_path), expected);

  // The descriptor is opened on the folder itself; FileDescriptor owns it and closes it when the
  // test ends.
  platform::FileDescriptor fd(::open(temp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  // Twice on one descriptor: each listing starts from the first entry and the caller's
  // descriptor stays open.
  for (int round = 0; round < 2; ++round) {
    platform::FolderEntries const by_fd = platform::list_folder(fd.get());
    EXPECT_EQ(by_fd.error, 0);
    EXPECT_EQ(by_name(by_fd), expected);
  }
  // F_GETFD gives -1 on a closed descriptor, so this shows that neither listing closed the
  // caller's descriptor.
  EXPECT_NE(::fcntl(fd.get(), F_GETFD), -1);

  std::uint64_t size = 0;
  EXPECT_TRUE(platform::file_size_at(fd.get(), "file", size));
  // "file" holds the three bytes "abc".
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(platform::file_size_at(fd.get(), "link", size));
  EXPECT_FALSE(platform::file_size_at(fd.get(), "missing", size));
}

TEST(FolderEntries, FailuresCarryTheirErrno) {
  test_support::TempDir temp;
  test_support::write_file(temp / "file", "x");
  struct Case {
    std::string path;
    int error;
  } const cases[] = {
      {(temp / "missing").string(), ENOENT},
      {(temp / "file").string(), ENOTDIR},
  };
  for (auto const& c : cases) {
    platform::FolderEntries const listing = platform::list_folder(c.path);
    EXPECT_EQ(listing.error, c.error) << c.path;
    // A failed listing reports its errno and no partial entries.
    EXPECT_TRUE(listing.entries.empty()) << c.path;
  }
  // Permission bits do not stop root, so EACCES could not be provoked when the test runs as root.
  if (::geteuid() != 0) {
    std::filesystem::create_directory(temp / "closed");
    std::filesystem::permissions(temp / "closed", std::filesystem::perms::none);
    EXPECT_EQ(platform::list_folder((temp / "closed").string()).error, EACCES);
    // Gives the owner access back so the folder can be removed afterwards.
    std::filesystem::permissions(temp / "closed", std::filesystem::perms::owner_all);
  }
}
