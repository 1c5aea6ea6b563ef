// What the SFTP back end reads from the loopback sshd: listings, link details, real paths,
// read-only file systems, free room, and the inspector the reachability check uses.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "../sync/engine_fixture.h"
#include "core/config/RemotePaths.h"
#include "core/remote/SshFileInspector.h"
#include "core/remote/SshSessionScope.h"
#include "core/run/SyncReport.h"
#include "remote_fixture.h"
#include "support/scoped_mount.h"
#include "support/short_stalls.h"

namespace {

using namespace KVO_Core;
using namespace remote_test;
using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;

// Each test starts with the key account "nas", reached directly rather than through a shim.
class Inspect : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    add(key_account("nas"));
  }
  // The server shares the test's file system, so a local path named under the account is the same
  // file on the server.
  std::wstring at(fs::path const& p) const { return remote("nas", p); }
};

TEST_F(Inspect, ListingsTellEveryKindWithoutFollowingLinks) {
  fs::path const d = data.path() / "d";
  test_support::write_file(d / "file", "12345");
  fs::create_directory(d / "folder");
  fs::create_symlink("folder", d / "link_to_folder");
  fs::create_symlink("nowhere", d / "dangling");
  // A FIFO is an entry that is neither a file, a folder nor a link.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  test_support::write_file(d / "back\\slash", "");
  // The name ends in the byte 0xff, which is not valid UTF-8.
  test_support::write_file(d / "bad\xff", "");
  SyncReport report;
  // While the guard lives, errors go to this report, which must stay empty.
  SyncReportGuard guard(&report);
  engine_test::LogLines log;
  std::vector<SshDirEntry> entries;
  EXPECT_TRUE(ssh_list_dir(at(d), entries));
  std::map<std::wstring, SshDirEntry> by_name;
  for (auto const& e : entries) by_name[e.name] = e;
  struct Case {
    std::wstring name;
    bool dir, file, link;
  } const cases[] = {{L"file", false, true, false},           {L"folder", true, false, false},
                     {L"link_to_folder", false, false, true}, {L"dangling", false, false, true},
                     {L"fifo", false, false, false},          {L"back\\slash", false, true, false}};
  for (Case const& c : cases) {
    // The ASSERT comes before by_name[], which would otherwise insert an empty entry for a missing
    // name.
    ASSERT_TRUE(by_name.count(c.name)) << Utilities::util::wstring_to_string(c.name);
    SshDirEntry const& e = by_name[c.name];
    // Comparing tuples checks all three flags at once, so only one flag can be set, or none, as
    // for the FIFO.
    EXPECT_EQ(std::tuple(e.is_dir, e.is_file, e.is_link), std::tuple(c.dir, c.file, c.link))
        << Utilities::util::wstring_to_string(c.name);
  }
  EXPECT_EQ(by_name[L"file"].size, 5u);
  // A backslash is a character of a name on the server; a name that is not UTF-8 is left out
  // with a hint.
  EXPECT_EQ(entries.size(), 6u);
  // Whatever hint the name that is not UTF-8 gets, it is neither this warning nor an error in the
  // report.
  EXPECT_EQ(log.count(LogLevel::Warning, "listing_entry_skipped"), 0u);
  EXPECT_EQ(report.errors.size(), 0u);
  // The listing does not follow links, but ssh_is_directory does: a link to a folder counts as a
  // folder here.
  EXPECT_TRUE(ssh_is_directory(at(d / "link_to_folder")));
  EXPECT_FALSE(ssh_is_directory(at(d / "file")));
  EXPECT_TRUE(ssh_exists(at(d / "file")));
  EXPECT_FALSE(ssh_exists(at(d / "missing")));
}

TEST_F(Inspect, LinkInfoAndRealPaths) {
  fs::path const d = data.path();
  test_support::write_file(d / "file", "x");
  fs::create_directory(d / "folder");
  fs::create_symlink("folder", d / "to_folder");
  fs::create_symlink("gone", d / "dangling");
  auto info = [&](char const* name) { return ssh_link_info(at(d / name)); };
  auto const file = info("file");
  ASSERT_TRUE(file);
  // A plain file exists and resolves, and it is neither a link nor a folder.
  EXPECT_TRUE(file->exists && !file->is_link && !file->is_dir && file->resolves);
  auto const folder = info("folder");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->is_dir);
  auto const link = info("to_folder");
  ASSERT_TRUE(link);
  // A link to a folder is not a folder itself. Its target is one, and its target is the raw text
  // "folder".
  EXPECT_TRUE(link->is_link && link->target_is_dir && link->resolves && !link->is_dir);
  EXPECT_EQ(link->target, L"folder");
  auto const dangling = info("dangling");
  ASSERT_TRUE(dangling);
  EXPECT_TRUE(dangling->exists && dangling->is_link && !dangling->resolves);
  EXPECT_EQ(dangling->target, L"gone");
  // A missing path still gets an answer, with exists false.
  auto const missing = info("missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);

  // The expected path goes through fs::canonical, so a link anywhere above data.path() resolves
  // the same way on both sides.
  EXPECT_EQ(ssh_real_path(at(d / "to_folder")), Utilities::from_path(fs::canonical(d / "folder")));
  EXPECT_FALSE(ssh_real_path(at(d / "missing")));
  // An account name that is not configured gives no real path.
  EXPECT_FALSE(ssh_real_path(L"nobody:/x"));
}

TEST_F(Inspect, PermissionDeniedAndTheInspector) {
  fs::path const closed = data.path() / "closed";
  test_support::write_file(closed / "inside", "x");
  ::chmod(closed.c_str(), 0700);
  // closed is still 0700 for the test's user, and the tree around it is opened to everyone. The
  // password account's listing is expected to be refused only inside closed.
  test_support::open_for_everyone(data.path(), data.path());
  add(password_account("pw", SftpServer::password()));
  SyncReport report;
  SyncReportGuard guard(&report);
  // Clears any old reason, so the take below reads the refusal's own reason.
  ssh_take_failure_reason();
  std::vector<SshDirEntry> entries;
  EXPECT_FALSE(ssh_list_dir(remote("pw", closed), entries));
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::permission_denied);

  SshFileInspector inspector(password_account("pw", SftpServer::password()));
  test_support::write_file(data.path() / "seen", "abc");
  SshFileInfo const seen = inspector.inspect_file((data.path() / "seen").string());
  EXPECT_TRUE(seen.exists);
  EXPECT_EQ(seen.size, 3u);
  // The mtime is whole seconds, compared through to_time_t.
  EXPECT_EQ(seen.mtime, static_cast<std::int64_t>(Utilities::file_time::to_time_t(
                            fs::last_write_time(data.path() / "seen"))));
  // A missing file is an answer with exists false, not an exception.
  EXPECT_FALSE(inspector.inspect_file((data.path() / "none").string()).exists);
  // The refusal reads as the same words here as in a listing.
  try {
    inspector.inspect_file((closed / "inside").string());
    ADD_FAILURE() << "a refused stat was taken for an answer";
  } catch (RemoteFailure const& e) {
    EXPECT_EQ(e.reason, FileInfoResult::permission_denied);
    EXPECT_TRUE(std::string(e.what()).starts_with(Utilities::util::wstring_to_string(
        Utilities::FilesystemUtil::make_error_message(FileInfoResult::permission_denied))))
        << e.what();
  } catch (std::runtime_error const& e) {
    ADD_FAILURE() << "not told as the listing tells it: " << e.what();
  }
}

TEST_F(Inspect, HostileListingsAreSkipped) {
  // The shim mode is set before the account that goes through it is added.
  server.set_shim_mode("hostile");
  add(key_account("shim", server.shim_port()));
  fs::path const d = data.path() / "d";
  // The shim answers the hostile-* names with the bad entries named below, so only "fine" comes
  // through as it is.
  for (char const* name :
       {"hostile-dot", "hostile-dotdot", "hostile-empty", "hostile-slash", "fine"})
    test_support::write_file(d / name, "x");
  engine_test::LogLines log;
  std::vector<SshDirEntry> entries;
  EXPECT_TRUE(ssh_list_dir(remote("shim", d), entries));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, L"fine");
  // "." and ".." are every folder's own; the empty name and the one with a "/" get a line
  // each, naming the folder, and no second one while they stay.
  std::string const folder = "listing_entry_skipped shim:" + d.string() + " - ";
  // Two lines begin with the shim's folder prefix: one for the empty name and one for the name
  // with a slash. "." and ".." get none.
  EXPECT_EQ(log.count(LogLevel::Warning, folder), 2u);
  EXPECT_EQ(log.count(LogLevel::Warning, folder + "a/b"), 1u) << "the shim's name with a slash";
  entries.clear();
  EXPECT_TRUE(ssh_list_dir(remote("shim", d), entries));
  // The total stays at 2: listing the same folder again repeats no line while the names stay.
  EXPECT_EQ(log.count(LogLevel::Warning, "listing_entry_skipped"), 2u);
  // Gone from a complete listing and back: said again.
  fs::remove(d / "hostile-slash");
  EXPECT_TRUE(ssh_list_dir(remote("shim", d), entries));
  test_support::write_file(d / "hostile-slash", "x");
  // The listing without the slash name was complete, so the name returning counts as new. a/b is
  // warned again, for 3 lines in all.
  EXPECT_TRUE(ssh_list_dir(remote("shim", d), entries));
  EXPECT_EQ(log.count(LogLevel::Warning, folder + "a/b"), 2u);
  EXPECT_EQ(log.count(LogLevel::Warning, "listing_entry_skipped"), 3u);
  // Another account with a folder of the same path has lines of its own, naming it; listings of
  // either leave the other's lines as they are.
  add(key_account("other", server.shim_port()));
  // Two rounds: the first round adds the other account's 2 lines, and the second adds none for
  // either account.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(ssh_list_dir(remote("other", d), entries));
    EXPECT_TRUE(ssh_list_dir(remote("shim", d), entries));
  }
  std::string const other = "listing_entry_skipped other:" + d.string() + " - ";
  EXPECT_EQ(log.count(LogLevel::Warning, other), 2u);
  EXPECT_EQ(log.count(LogLevel::Warning, other + "a/b"), 1u);
  // 5 is the shim's 3 lines plus the other account's 2.
  EXPECT_EQ(log.count(LogLevel::Warning, "listing_entry_skipped"), 5u);
}

TEST_F(Inspect, FailedListingsSayThatTheyFailed) {
  SyncReport report;
  SyncReportGuard guard(&report);
  std::vector<SshDirEntry> entries;
  EXPECT_FALSE(ssh_list_dir(at(data.path() / "missing"), entries));
  // An account name that is not configured fails too.
  EXPECT_FALSE(ssh_list_dir(L"nobody:/x", entries));
  // This account points at port 1, where the test expects no server, so the connect fails.
  SshAccount closed = key_account("closed", 1);
  add(closed);
  EXPECT_FALSE(ssh_list_dir(remote("closed", data.path()), entries));
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::server_connect_failed);
  // Presence has three values: Unknown when the server cannot be reached, Absent for a missing
  // folder, and Present.
  EXPECT_EQ(ssh_directory_presence(remote("closed", data.path())), Presence::Unknown);
  EXPECT_EQ(ssh_directory_presence(at(data.path() / "missing")), Presence::Absent);
  EXPECT_EQ(ssh_directory_presence(at(data.path())), Presence::Present);
}

TEST_F(Inspect, AStalledServerIsLeftForANewSession) {
  // While stalls lives, the SSH waits are shortened, and stalls.ssh() scales the bound used below.
  test_support::ShortStalls stalls;
  server.set_shim_mode("stall");
  add(key_account("shim", server.shim_port()));
  SyncReport report;
  SyncReportGuard guard(&report);
  SshSessionScope scope;
  std::vector<SshDirEntry> entries;
  auto const started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ssh_list_dir(remote("shim", data.path()), entries));
  // Inside the same session scope, the next listing succeeds once the shim passes replies again.
  // The stalled session is not reused.
  server.set_shim_mode("pass");
  EXPECT_TRUE(ssh_list_dir(remote("shim", data.path()), entries));
  // The stalled listing and the new one together stay under the shortened bound.
  EXPECT_LT(std::chrono::steady_clock::now() - started, stalls.ssh(std::chrono::seconds(40)));
}

// A small file system of the test's own, seen by the server started after it was mounted, so
// that nothing else changes its room meanwhile.
class InspectOnTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mount comes before the server, so the server process sees the mounted tmpfs.
    ASSERT_TRUE(mount.ok()) << mount.error();
    server = std::make_unique<SftpServer>(top.path() / "server");
    ASSERT_TRUE(server->started());
    Config::instance()->add(root_account("small", *server), true);
  }
  std::wstring at(std::string const& relative) const {
    return Utilities::util::string_to_wstring("small:" + (mount.path() / relative).string());
  }

  // Members are built in declaration order: top, then the 4 MiB tmpfs inside it, then HOME pointed
  // at an empty folder, all before SetUp starts the server.
  test_support::TempDir top;
  test_support::ScopedTmpfs mount{top.path() / "m", "size=4m"};
  test_support::TempDir home;
  test_support::ScopedEnv home_env{"HOME", home.path().c_str()};
  std::unique_ptr<SftpServer> server;
};

// An upload is staged beside the old target, which keeps its room until the new one is whole.
TEST_F(InspectOnTmpfs, RoomIsTheFreeSpaceEvenWhenTheOldTargetIsOverwritten) {
  // An old target of 100000 bytes takes up room on the 4 MiB mount.
  test_support::write_file(mount.path() / "old", std::string(100000, 'x'));
  struct statvfs st {};
  ASSERT_EQ(::statvfs(mount.path().c_str(), &st), 0);
  // f_bavail times f_frsize is the number of bytes free for an unprivileged writer.
  std::uint64_t const free_now = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // The room is the same with or without overwrite, and for a target that does not exist yet. true
  // marks the room as known.
  EXPECT_EQ(ssh_room_for(at("old"), true), std::pair(free_now, true));
  EXPECT_EQ(ssh_room_for(at("old"), false), std::pair(free_now, true));
  EXPECT_EQ(ssh_room_for(at("new"), false), std::pair(free_now, true));
  // An account that is not configured gives no known room.
  EXPECT_FALSE(ssh_room_for(L"nobody:/x", false).second);
}

TEST_F(InspectOnTmpfs, AReadOnlyMountIsSeenFromItsNearestExistingFolder) {
  // None of a/b/c exists, so the check goes by the mount's own folder.
  EXPECT_FALSE(ssh_read_only_filesystem(at("a/b/c")));
  ASSERT_TRUE(mount.remount("ro"));
  EXPECT_TRUE(ssh_read_only_filesystem(at("a/b/c")));
  // The server's folder lies under top, outside the mount, so it stays writable.
  EXPECT_FALSE(ssh_read_only_filesystem(
      Utilities::util::string_to_wstring("small:" + (top.path() / "server").string())));
}

TEST(Dispatch, PathsAndWebStores) {
  struct Case {
    std::string in, out;
  } const cases[] = {{"C:\\a\\b", "/C:/a/b"},
                     {"\\a", "/a"},
                     {"C", "C"},
                     {"/x/y", "/x/y"},
                     {"", ""},
                     // In a server path a backslash belongs to a name.
                     {"/x/same\\name.txt", "/x/same\\name.txt"},
                     {"C:/a\\b", "/C:/a\\b"}};
  // A drive letter or a leading backslash gets a leading slash. Backslashes become slashes in
  // C:\a\b and \a. In paths that already use forward slashes, they stay part of a name.
  for (Case const& c : cases) EXPECT_EQ(win_to_sftp_path(c.in), c.out) << c.in;

  SshAccount web;
  web.set_name("dav");
  web.url = "https://example.invalid/dav";
  // An account with a web url is routed to the web store, not to SFTP.
  Config::instance()->add(web, true);
  engine_test::LogLines log;
  SyncReport report;
  SyncReportGuard guard(&report);
  // The web store keeps no links. An unknown account falls back to the default, which keeps them.
  EXPECT_FALSE(store_features(L"dav:/x").keeps_links);
  EXPECT_TRUE(store_features(L"nobody:/x").keeps_links);
  // The web store is asked, not the SFTP back end: its host does not resolve.
  EXPECT_FALSE(ssh_exists(L"dav:/x"));
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::network_unavailable);
  // The overload that returns a vector gives an empty one on failure.
  EXPECT_TRUE(ssh_list_dir(L"dav:/x").empty());
  EXPECT_EQ(copy_ssh_to_fs(L"dav:/x", L"/nonexistent/y"), CopyResult::Failed);
  EXPECT_EQ(ssh_create_link(L"t", L"dav:/x"), FileInfoResult::links_not_supported);
  EXPECT_FALSE(ssh_room_for(L"dav:/x", false).second);
  SshFileInspector inspector{web};
  // The inspector reports the unreachable host by throwing SshUnreachable.
  EXPECT_THROW(inspector.inspect_file("/x"), SshUnreachable);
  // Out of reach: a warning each; the local file that cannot be made: an error.
  EXPECT_EQ(log.count(LogLevel::Warning, "dav:/x: "), 2u);
  EXPECT_EQ(log.count(LogLevel::Error, "dav:/x: "), 1u);
}

}  // namespace
