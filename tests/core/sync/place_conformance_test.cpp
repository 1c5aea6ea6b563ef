// One table of cases run against every kind of side an item can have. A side that serves does
// the real thing; a side that cannot serve (a remote account whose store is not reachable) must
// answer every case with a failure value, never with a success it did not have. A new remote
// store joins by adding a row.
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "core/cloud/test_endpoints.h"
#include "core/config/Config.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/SshSessionScope.h"
#include "core/run/SyncReport.h"
#include "core/sync/sides/LocalPlace.h"
#include "core/sync/sides/RemotePlace.h"
#include "engine_fixture.h"
#include "oauth_sides.h"
#include "sides_fixture.h"
#include "support/fake_cloud.h"
#include "support/fake_store.h"
#include "support/s3_server.h"
#include "support/sftp_server.h"
#include "support/webdav_server.h"

namespace {

using namespace KVO_Core;
using engine_test::w;
namespace fs = std::filesystem;
namespace fsu = Utilities::FilesystemUtil;
using namespace sides_test;

// Runs one parameterized table of Place cases against every side kind in the table: local, an
// unreachable remote, SFTP, WebDAV, S3 and the three OAuth stores. The fixture builds its side
// from the row's factory. SetUp stops the test if that side reported a problem. Each case then
// branches on serves(): a serving side must do the operation correctly, and any other side must
// answer with a failure reason, an incomplete listing, Unknown or nothing. Files pass through a
// local temporary folder: put copies a local file onto the side, and content_of copies it back to
// compare.
struct Row {
  char const* name;
  // Called once per test, while the fixture's under_test_ member is initialised.
  std::function<std::unique_ptr<SideUnderTest>()> make;
};

class PlaceConformance : public ::testing::TestWithParam<Row> {
 protected:
  // Asserting here ends the test before its body when the side could not be built, for example
  // when its loopback server did not start.
  void SetUp() override { ASSERT_EQ(under_test_->problem(), ""); }
  void TearDown() override {
    // The remote layer's thread-local reason never leaks past a side.
    EXPECT_EQ(ssh_take_failure_reason(), 0);
  }

  Place const& side() const { return under_test_->side(); }
  bool serves() const { return under_test_->serves(); }
  // Joins the root and the relative path with a slash, so at("a/b") under root R is R/a/b. The
  // same call builds the paths the cases pass in and the paths they expect in failures.
  std::wstring at(std::string const& relative) const {
    return under_test_->root() + L"/" + Utilities::util::string_to_wstring(relative);
  }
  std::wstring local_file(std::string const& name, std::string const& content) {
    test_support::write_file(local_ / name, content);
    return w(local_ / name);
  }
  // Puts a file with the content on the side; false when the side could not take it.
  bool put(std::string const& relative, std::string const& content) {
    CopyFailure failure;
    // Every call rewrites the same local file named put, so the CopyResult alone tells whether the
    // side took the content.
    return side().write(local_side_, local_file("put", content), at(relative), failure) ==
           CopyResult::Done;
  }
  std::string content_of(std::string const& relative) {
    // Clears the copy left by an earlier call before reading into the same name. "?" stands for
    // any read that did not finish.
    fs::remove(local_ / "got");
    CopyFailure failure;
    if (side().read_into(at(relative), w(local_ / "got"), failure) != CopyResult::Done) return "?";
    return test_support::read_file(local_ / "got");
  }

  engine_test::LogLines log;
  engine_test::Running running;
  SyncReport report;
  // Declared after report, so the report exists when the guard takes its address.
  SyncReportGuard guard{&report};
  test_support::TempDir local_;
  LocalPlace local_side_;
  // Initialised last, after the log, report and local folder.
  std::unique_ptr<SideUnderTest> under_test_ = GetParam().make();
};

TEST_P(PlaceConformance, FoldersAreMadeListedAndRemovedOnlyWhenEmpty) {
  PlaceFailure const made = side().make_folders(at("a/b"));
  PlaceListing const listing = side().list(at("a"));
  PlaceListing const missing = side().list(at("missing"));
  if (!serves()) {
    EXPECT_NE(made.reason, 0);
    // Even a side that cannot serve must name the path that failed.
    EXPECT_EQ(made.path, at("a/b"));
    EXPECT_FALSE(listing.complete);
    EXPECT_NE(listing.failure.reason, 0);
    EXPECT_FALSE(missing.complete);
    EXPECT_EQ(side().folder(at("a")), Presence::Unknown);
    EXPECT_NE(side().remove_empty_folder(at("a/b")).reason, 0);
    return;
  }
  EXPECT_FALSE(made);
  ASSERT_TRUE(listing.complete);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0].name, L"b");
  EXPECT_EQ(listing.entries[0].kind, EntryKind::Directory);
  // A listing that could not be made is never an empty folder.
  EXPECT_FALSE(missing.complete);
  EXPECT_EQ(missing.failure.reason, fsu::file_not_exist);
  EXPECT_FALSE(side().make_folders(at("a/b"))) << "an existing folder is no failure";

  // A folder that still holds b is refused with file_conflict and left as it was.
  EXPECT_EQ(side().remove_empty_folder(at("a")).reason, fsu::file_conflict);
  EXPECT_EQ(side().folder(at("a/b")), Presence::Present);
  EXPECT_FALSE(side().remove_empty_folder(at("a/b")));
  EXPECT_EQ(side().folder(at("a/b")), Presence::Absent);
}

TEST_P(PlaceConformance, AWrittenFileIsObservedAndReadBackByteForByte) {
  // Sizes of zero, one and 1048577 bytes, that is one byte past a mebibyte.
  for (std::size_t const size : {std::size_t{0}, std::size_t{1}, (std::size_t{1} << 20) + 1}) {
    std::string const bytes(size, 'x');
    bool const written = put("f", bytes);
    std::optional<ObservedFile> const seen = side().observe(at("f"));
    std::optional<EntryInfo> const entry = side().entry(at("f"));
    if (!serves()) {
      EXPECT_FALSE(written);
      EXPECT_FALSE(seen);
      EXPECT_FALSE(entry);
      EXPECT_FALSE(side().exists(at("f")));
      EXPECT_EQ(content_of("f"), "?");
      continue;
    }
    ASSERT_TRUE(written) << size;
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size, size);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->exists && !entry->is_link && !entry->is_dir);
    EXPECT_TRUE(side().exists(at("f")));
    EXPECT_EQ(content_of("f"), bytes) << size;
    // f is removed after each size, so the next round writes a fresh file.
    EXPECT_FALSE(side().remove_file(at("f")));
  }
  // A missing file is Missing, not a failure of the side.
  ObservedFile seen;
  std::wstring text;
  Standing const standing = side().observe(at("none"), seen, text);
  // A serving side reports Missing for an absent file. A side that cannot serve reports
  // Unavailable, never Missing.
  EXPECT_EQ(standing, serves() ? Standing::Missing : Standing::Unavailable);
}

// What a listing or an upload's answer told of a file answers one look only: a change made since
// (here through another place on the same account) is seen by the next look.
TEST_P(PlaceConformance, ALookAfterAListingSeesAChangeMadeSinceIt) {
  // Runs only on a serving remote side.
  if (!serves() || !side().remote()) return;
  ASSERT_FALSE(side().make_folders(at("d")));
  ASSERT_TRUE(put("d/f", "one"));
  // value_or(3) accepts a side that gives no size. A given size must be the 3 bytes just uploaded,
  // and the next call must return nothing.
  std::optional<std::uint64_t> const proved = side().written_size(at("d/f"));
  EXPECT_EQ(proved.value_or(3), 3u);
  EXPECT_FALSE(side().written_size(at("d/f"))) << "taken once";
  ASSERT_TRUE(side().list(at("d")).complete);

  std::wstring const root = under_test_->root();
  // A second place on the same account: the root up to and including its first colon, then "/".
  // For example, a root acct:/side gives acct:/.
  RemotePlace const other(root.substr(0, root.find(L':') + 1) + L"/");
  CopyFailure failure;
  // Writes 16 bytes through the other place, so any size kept from the earlier listing (3) is now
  // stale.
  ASSERT_EQ(other.write(local_side_, local_file("longer", "a longer content"), at("d/f"), failure),
            CopyResult::Done);
  std::optional<std::uint64_t> const listed = side().listed_size(at("d/f"));
  std::optional<ObservedFile> const first = side().observe(at("d/f"));
  ASSERT_TRUE(first);
  // A listing gives its size either to the comparison alone or to the first look.
  EXPECT_EQ(listed.value_or(3), 3u);
  EXPECT_FALSE(side().listed_size(at("d/f"))) << "taken once";
  std::optional<ObservedFile> const second = side().observe(at("d/f"));
  ASSERT_TRUE(second);
  // The second look must see the 16 bytes of "a longer content", not the listed 3.
  EXPECT_EQ(second->size, 16u);
  EXPECT_FALSE(side().remove_file(at("d/f")));
}

TEST_P(PlaceConformance, PublishingReplacesOnlyWhenAsked) {
  bool const staged = put("f.staged", "new");
  bool const old = put("f", "old");
  PlaceFailure const kept = side().publish(at("f.staged"), at("f"), false);
  if (!serves()) {
    EXPECT_FALSE(staged || old);
    EXPECT_NE(kept.reason, 0);
    EXPECT_NE(side().publish(at("f.staged"), at("f"), true).reason, 0);
    return;
  }
  // Publishing without the replace flag onto a taken name must fail and leave both files
  // untouched.
  EXPECT_NE(kept.reason, 0);
  EXPECT_EQ(content_of("f"), "old");
  EXPECT_EQ(content_of("f.staged"), "new");
  EXPECT_FALSE(side().publish(at("f.staged"), at("f"), true));
  EXPECT_EQ(content_of("f"), "new");
  // With the replace flag, the staged name is gone and its content stands at f.
  EXPECT_FALSE(side().exists(at("f.staged")));
  EXPECT_FALSE(side().publish(at("f"), at("g"), false)) << "a free name is taken";
  EXPECT_EQ(content_of("g"), "new");
}

TEST_P(PlaceConformance, RenamingNeverReplacesATakenName) {
  // These results are not checked; a side that cannot serve only has to answer the rename with
  // Failed.
  put("a", "a");
  put("b", "b");
  PlaceFailure failure;
  Renamed const onto_taken = side().rename(at("a"), at("b"), failure);
  if (!serves()) {
    EXPECT_EQ(onto_taken, Renamed::Failed);
    EXPECT_NE(failure.reason, 0);
    return;
  }
  EXPECT_EQ(onto_taken, Renamed::Taken);
  EXPECT_EQ(content_of("a"), "a");
  EXPECT_EQ(content_of("b"), "b");
  EXPECT_EQ(side().rename(at("a"), at("c"), failure), Renamed::Done);
  EXPECT_FALSE(failure);
  EXPECT_FALSE(side().exists(at("a")));
  EXPECT_EQ(content_of("c"), "a");
  // a was moved to c above, so renaming it again fails with file_not_exist.
  EXPECT_EQ(side().rename(at("a"), at("d"), failure), Renamed::Failed);
  EXPECT_EQ(failure.reason, fsu::file_not_exist);
}

TEST_P(PlaceConformance, RemovingAFileThatIsGoneSaysSo) {
  put("f", "x");
  PlaceFailure const removed = side().remove_file(at("f"));
  PlaceFailure const again = side().remove_file(at("f"));
  if (!serves()) {
    EXPECT_NE(removed.reason, 0);
    EXPECT_NE(again.reason, 0);
    return;
  }
  EXPECT_FALSE(removed);
  // The second removal must report file_not_exist for the same path, not success.
  EXPECT_EQ(again.reason, fsu::file_not_exist);
  EXPECT_EQ(again.path, at("f"));
}

TEST_P(PlaceConformance, LinksAreMadeAndReadWithoutFollowingThem) {
  // Asked first: a side that does not keep links must refuse make_link.
  bool const keeps = side().keeps_links(at("l"));
  // The target is relative and names nothing, so the entry must not resolve.
  PlaceFailure const made = side().make_link(L"elsewhere/x", at("l"), false);
  if (!serves() || !keeps) {
    EXPECT_NE(made.reason, 0);
    EXPECT_FALSE(side().read_link(at("l")));
    return;
  }
  EXPECT_FALSE(made);
  EXPECT_EQ(side().read_link(at("l")), L"elsewhere/x");
  std::optional<EntryInfo> const entry = side().entry(at("l"));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->exists && entry->is_link);
  EXPECT_FALSE(entry->resolves);
  EXPECT_EQ(entry->target, L"elsewhere/x");
  EXPECT_NE(side().make_link(L"other", at("l"), false).reason, 0) << "never over a link";
  // A missing path reads as no link.
  EXPECT_FALSE(side().read_link(at("missing")));
}

TEST_P(PlaceConformance, TimesAndRightsAreSetWhereTheSideSetsThem) {
  put("f", "x");
  // The check below requires the fractional part of this time to come back from observe unchanged.
  auto const when = engine_test::at(-86400.5);
  PlaceFailure const timed = side().set_time(at("f"), when);
  PlaceFailure const righted = side().set_rights(at("f"), fs::perms(0640));
  if (!under_test_->sets_times()) {
    EXPECT_NE(timed.reason, 0);
    EXPECT_NE(righted.reason, 0);
    return;
  }
  EXPECT_FALSE(timed);
  EXPECT_FALSE(righted);
  std::optional<ObservedFile> const seen = side().observe(at("f"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->mtime, when);
  struct stat st {};
  ASSERT_EQ(::stat(Utilities::to_path(at("f")).c_str(), &st), 0);
  // Only the permission bits are compared; the mask drops the file-type bits from st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(side().set_time(at("none"), when).reason, fsu::file_not_exist);
}

TEST_P(PlaceConformance, RoomAndReadOnlyAreAnsweredOrUnknown) {
  // known must be true only for a serving side that tells room, and then room must be above zero.
  auto const [room, known] = side().room(at("f"), false);
  // No side, serving or not, may report f as read only.
  EXPECT_FALSE(side().read_only(at("f")));
  EXPECT_EQ(known, serves() && under_test_->tells_room());
  if (known) {
    EXPECT_GT(room, 0u);
  }
}

// Each row's name becomes the test's suffix, as in
// Sides/PlaceConformance.RemovingAFileThatIsGoneSaysSo/sftp.
INSTANTIATE_TEST_SUITE_P(
    Sides, PlaceConformance,
    ::testing::Values(
        Row{"local", [] { return std::unique_ptr<SideUnderTest>(new LocalSide); }},
        Row{"unreachable_remote",
            [] { return std::unique_ptr<SideUnderTest>(new UnreachableRemoteSide); }},
        Row{"sftp", [] { return std::unique_ptr<SideUnderTest>(new SftpBackend); }},
        Row{"webdav", [] { return std::unique_ptr<SideUnderTest>(new WebdavSide); }},
        Row{"s3", [] { return std::unique_ptr<SideUnderTest>(new S3Side); }},
        Row{"gdrive", [] { return std::unique_ptr<SideUnderTest>(new DriveSide); }},
        Row{"onedrive",
            [] { return std::unique_ptr<SideUnderTest>(new GraphOrBoxSide("onedrive")); }},
        Row{"dropbox",
            [] { return std::unique_ptr<SideUnderTest>(new GraphOrBoxSide("dropbox")); }}),
    [](::testing::TestParamInfo<Row> const& info) { return std::string(info.param.name); });

}  // namespace
