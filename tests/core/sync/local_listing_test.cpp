// A local side's listing, by path and through an open descriptor: each entry's kind as the
// listing gives it, where a link leads, names that are not UTF-8 marked, and a missing folder
// told from an empty one.
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "core/sync/sides/LocalPlace.h"
#include "engine_fixture.h"
#include "platform/FileDescriptor.h"

namespace {

using namespace KVO_Core;
using engine_test::w;
namespace fs = std::filesystem;

// The three facts the test compares for each entry; the defaulted equality lets two whole maps be
// compared in one check.
struct Seen {
  EntryKind kind;
  std::optional<EntryKind> leads_to;
  bool decodable;
  bool operator==(Seen const&) const = default;
};

// Keys each entry by its name, except that a name which is not UTF-8 goes under "?", so the folder
// must hold only one such name or a second would overwrite the first.
std::map<std::wstring, Seen> seen_in(PlaceListing const& listing) {
  std::map<std::wstring, Seen> seen;
  for (PlaceEntry const& entry : listing.entries)
    seen[entry.decodable ? entry.name : L"?"] = {entry.kind, entry.leads_to, entry.decodable};
  return seen;
}

TEST(LocalListing, KindsLinksAndUndecodableNamesByPathAndByDescriptor) {
  test_support::TempDir dir;
  fs::path const folder = dir / "folder";
  test_support::write_file(folder / "file", "abc");
  fs::create_directory(folder / "dir");
  fs::create_symlink("file", folder / "to_file");
  fs::create_symlink("dir", folder / "to_dir");
  // A link whose target does not exist is still listed as a link, with no kind for leads_to.
  fs::create_symlink("nowhere", folder / "dangling");
  // A fifo is neither file nor folder, so it is expected as Other, and the link to it leads to
  // Other.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", folder / "to_fifo");
  // The expected map lists this file under "?" with decodable false.
  test_support::write_file(folder / "caf\xE9", "");
  std::map<std::wstring, Seen> const expected{
      {L"file", {EntryKind::File, std::nullopt, true}},
      {L"dir", {EntryKind::Directory, std::nullopt, true}},
      {L"to_file", {EntryKind::Link, EntryKind::File, true}},
      {L"to_dir", {EntryKind::Link, EntryKind::Directory, true}},
      {L"dangling", {EntryKind::Link, std::nullopt, true}},
      {L"fifo", {EntryKind::Other, std::nullopt, true}},
      {L"to_fifo", {EntryKind::Link, EntryKind::Other, true}},
      {L"?", {EntryKind::File, std::nullopt, false}}};

  LocalPlace const side;
  PlaceListing const by_path = side.list(w(folder));
  EXPECT_TRUE(by_path.complete);
  EXPECT_EQ(seen_in(by_path), expected);
  // The assertion stops the test if open failed, so list_open is never handed a failed descriptor
  // as if it were an open one.
  platform::FileDescriptor const open(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(open);
  PlaceListing const by_descriptor = side.list_open(w(folder), open.get());
  EXPECT_TRUE(by_descriptor.complete);
  EXPECT_EQ(seen_in(by_descriptor), expected);
  // With -1 for the descriptor the side lists by path and must give the same map.
  EXPECT_EQ(seen_in(side.list_open(w(folder), -1)), expected) << "no descriptor: by path";

  // A missing folder is told from an empty one by complete being false and by the error and
  // failure it carries.
  PlaceListing const missing = side.list(w(dir / "missing"));
  EXPECT_FALSE(missing.complete);
  EXPECT_EQ(missing.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.failure.reason, Utilities::FilesystemUtil::file_not_exist);
  EXPECT_EQ(missing.failure.path, w(dir / "missing"));
  PlaceListing const empty = side.list(w(folder / "dir"));
  EXPECT_TRUE(empty.complete);
  EXPECT_TRUE(empty.entries.empty());
}

}  // namespace
