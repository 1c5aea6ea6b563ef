// Failure reasons: the errno table, its texts, and the refusal operations against real failures
// (read-only and full tmpfs mounts, immutable files, an unprivileged child, over-long names).
#include "utilities/FailureReasons.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "singleton_log.h"
#include "support/scoped_mount.h"
#include "support/temp_dir.h"
#include "utilities/Links.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace {

namespace fs = std::filesystem;
using namespace Utilities::FilesystemUtil;
using Utilities::from_path;
using Utilities::LogLevel;

// Both helpers wrap the same number, so one errno can be tried in either category.
std::error_code generic(int e) { return {e, std::generic_category()}; }
std::error_code system_code(int e) { return {e, std::system_category()}; }

TEST(ReasonForFailure, ErrnoTableInBothCategories) {
  struct Case {
    int error;
    FileInfoResult reason;
  } const cases[] = {
      {ETXTBSY, file_locked},
      {EBUSY, file_locked},
      {EROFS, filesystem_read_only},
      {EDQUOT, disk_full},
      {ENOSPC, disk_full},
      {EILSEQ, file_name_invalid},
      {ENAMETOOLONG, path_too_long},
      {EFBIG, file_too_large},
      {EIO, device_error},
      {EACCES, permission_denied},
      {ENOTSUP, unsupported_operation},
      {ENOSYS, unsupported_operation},
      {ENOENT, file_not_exist},
      {EPERM, file_info_read_error},
      {ENOTDIR, file_info_read_error},
      {EEXIST, file_info_read_error},
      {0, file_info_read_error},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(reason_for_failure(generic(c.error)), c.reason) << "generic " << c.error;
    EXPECT_EQ(reason_for_failure(system_code(c.error)), c.reason) << "system " << c.error;
    // Write failures map like reads except for the fallback, which turns from file_info_read_error
    // into file_info_write_error; EEXIST, for example, gives the write fallback.
    FileInfoResult const write =
        c.reason == file_info_read_error ? file_info_write_error : c.reason;
    EXPECT_EQ(reason_for_write_failure(system_code(c.error)), write) << c.error;
  }
  // A code of another category with an errno-like value is no errno.
  EXPECT_EQ(reason_for_failure(std::make_error_code(std::io_errc::stream)), file_info_read_error);
}

// With EINVAL the name decides: a trailing dot or space, or a ':', '?' or tab, gives
// file_name_invalid, and a plain name gives the write fallback. Other codes map by errno alone, as
// EACCES and EPERM on "x." show.
TEST(ReasonForFailure, CreateFailureNamesOnlyForEinval) {
  struct Case {
    char const* name;
    int error;
    FileInfoResult reason;
  } const cases[] = {
      {"x.", EINVAL, file_name_invalid},        {"x ", EINVAL, file_name_invalid},
      {"a:b", EINVAL, file_name_invalid},       {"a?b", EINVAL, file_name_invalid},
      {"a\tb", EINVAL, file_name_invalid},      {"x./", EINVAL, file_name_invalid},
      {"plain", EINVAL, file_info_write_error}, {"x.", EACCES, permission_denied},
      {"x.", EPERM, file_info_write_error},
  };
  for (auto const& c : cases)
    EXPECT_EQ(reason_for_create_failure(system_code(c.error), fs::path("/d") / c.name), c.reason)
        << c.name << " " << c.error;
}

TEST(FailureTexts, FallBackToUnknownError) {
  auto const unknown = Utilities::translation::translate("unknown_error");
  EXPECT_EQ(make_error_message(no_failure), unknown);
  EXPECT_EQ(make_error_message(unknown_error), unknown);
  // A value outside the enum, such as 99, falls back like unknown_error.
  EXPECT_EQ(make_error_message(static_cast<FileInfoResult>(99)), unknown);
  EXPECT_EQ(make_error_message(disk_full), Utilities::translation::translate("disk_full"));
  EXPECT_EQ(failure_text(std::error_code()), unknown);
  EXPECT_EQ(failure_text(generic(ENOSPC)), Utilities::translation::translate("disk_full"));
  // Outside the table the system's own message is the text.
  EXPECT_EQ(failure_text(system_code(EPERM)), L"Operation not permitted");
  // last_stream_error reads errno and wraps it in the generic category.
  errno = EXDEV;
  std::error_code const stream = last_stream_error();
  EXPECT_EQ(stream, generic(EXDEV));
}

TEST(FailureTexts, HandleLastErrorLineLayout) {
  test_support::SingletonLog log;
  handle_last_error(
      fs::filesystem_error("copy failed", fs::path("/a \"b\""), fs::path("/c"), generic(ENOSPC)));
  auto const lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The line holds what(), both paths quoted with their inner quotes escaped, the code's value
  // padded, its message and its category name.
  EXPECT_EQ(lines[0],
            "Error\twhat():  filesystem error: copy failed: No space left on device [/a \"b\"] "
            "[/c] path1(): \"/a \\\"b\\\"\" path2(): \"/c\" code().value():    28 "
            "code().message():  No space left on device code().category(): generic ");
}

// Every refusal operation against real failures.
class RefusalFailures : public ::testing::Test {
 protected:
  test_support::TempDir temp;
  // The wide form of a path, as the refusal functions that take std::wstring expect.
  std::wstring w(fs::path const& p) { return from_path(p); }
};

TEST_F(RefusalFailures, ReadOnlyFileSystemGives13) {
  test_support::ScopedTmpfs mount(temp / "ro", "size=64k");
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  test_support::write_file(temp / "ro/file", "x");
  fs::create_directory(temp / "ro/dir");
  // Entries are made while the mount is still writable and then remounted read-only, so there is
  // something to be refused.
  ASSERT_TRUE(mount.remount("ro"));
  auto const file = temp / "ro/file";
  std::error_code ec;
  // A missing parent on a read-only mount still reports the read-only mount, not a missing path,
  // and sets ec.
  EXPECT_EQ(create_directory_refusal(temp / "ro/new/deeper", ec), filesystem_read_only);
  EXPECT_EQ(ec, std::errc::read_only_file_system);
  EXPECT_EQ(create_directory_refusal(temp / "ro/new/deeper", fs::perms(0700), ec),
            filesystem_read_only);
  EXPECT_EQ(rename_refusal(w(file), w(temp / "ro/other")), filesystem_read_only);
  EXPECT_EQ(remove_refusal(w(file)), filesystem_read_only);
  EXPECT_EQ(remove_refusal(w(temp / "ro/dir")), filesystem_read_only);
  EXPECT_EQ(write_time_refusal(w(file), fs::file_time_type::clock::now()), filesystem_read_only);
  EXPECT_EQ(permissions_refusal(w(file), fs::perms::owner_read), filesystem_read_only);
  EXPECT_EQ(Utilities::symlink_util::create_link_refusal("file", temp / "ro/link", false),
            filesystem_read_only);
  // Reading is not affected by a read-only mount.
  EXPECT_EQ(read_refusal(w(file)), no_failure);
}

TEST_F(RefusalFailures, FullFileSystemGives12) {
  // Two inodes: the root directory and one file; nothing more can be made.
  test_support::ScopedTmpfs mount(temp / "full", "size=64k,nr_inodes=2");
  if (!mount.ok()) GTEST_SKIP() << mount.error();
  test_support::write_file(temp / "full/file", "x");
  std::error_code ec;
  // Running out of inodes is reported as disk_full for a folder and a link alike.
  EXPECT_EQ(create_directory_refusal(temp / "full/dir", ec), disk_full);
  EXPECT_EQ(Utilities::symlink_util::create_link_refusal("file", temp / "full/link", false),
            disk_full);
}

TEST_F(RefusalFailures, ImmutableFileGivesEpermReasons) {
  test_support::write_file(temp / "dir/file", "x");
  // Setting the immutable flag needs privilege and filesystem support; without them the test is
  // skipped.
  if (test_support::run("chattr +i '" + (temp / "dir/file").string() + "' 2>/dev/null") != 0)
    GTEST_SKIP() << "chattr +i is not supported here";
  auto const file = w(temp / "dir/file");
  // EPERM from the immutable file gives the write fallback for each change except permissions,
  // which has its own reason.
  EXPECT_EQ(remove_refusal(file), file_info_write_error);
  EXPECT_EQ(rename_refusal(file, w(temp / "dir/other")), file_info_write_error);
  EXPECT_EQ(write_time_refusal(file, fs::file_time_type::clock::now()), file_info_write_error);
  EXPECT_EQ(permissions_refusal(file, fs::perms::owner_all), file_attributes_not_settable);
  EXPECT_FALSE(set_last_write_time(file, fs::file_time_type::clock::now(), LogLevel::None));
  // None of the refused calls removed or moved the file.
  EXPECT_TRUE(fs::exists(temp / "dir/file"));

  // Now the folder is immutable too, so no entry can be made in it, and create_link_refusal
  // reports that as links_not_supported. TempDir's destructor clears the flags with chattr -R -i
  // before removing the folder.
  ASSERT_EQ(test_support::run("chattr +i '" + (temp / "dir").string() + "'"), 0);
  EXPECT_EQ(Utilities::symlink_util::create_link_refusal("file", temp / "dir/link", false),
            links_not_supported);
}

TEST_F(RefusalFailures, UnprivilegedUserGives6) {
  // With the file at 0600 and the folders at 0755, another user can reach the folder but cannot
  // read the file or make or remove entries.
  test_support::write_file(temp / "secret/file", "x");
  ::chmod((temp / "secret/file").c_str(), 0600);
  ::chmod((temp / "secret").c_str(), 0755);
  ::chmod(temp.path().c_str(), 0755);
  auto const file = w(temp / "secret/file");
  auto const dir = temp / "secret/new";
  int const read =
      test_support::run_as_nobody([&] { return static_cast<int>(read_refusal(file)); });
  // run_as_nobody gives the lambda's result; 255 or a negative value is taken to mean the child
  // did not run.
  if (read == 255 || read < 0) GTEST_SKIP() << "cannot run a child as user 65534";
  EXPECT_EQ(read, permission_denied);
  EXPECT_EQ(test_support::run_as_nobody([&] {
              std::error_code ec;
              return static_cast<int>(create_directory_refusal(dir, ec));
            }),
            permission_denied);
  // Removing needs write rights on the folder, which others lack under 0755.
  EXPECT_EQ(test_support::run_as_nobody([&] { return static_cast<int>(remove_refusal(file)); }),
            permission_denied);
  // Only the owner may change rights, so the unprivileged child gets file_attributes_not_settable.
  EXPECT_EQ(test_support::run_as_nobody(
                [&] { return static_cast<int>(permissions_refusal(file, fs::perms::owner_all)); }),
            file_attributes_not_settable);
}

// A folder made after another takes that one's rights, the owner keeping full rights to fill it;
// the parents made on the way get no more than those rights and the umask allow.
TEST_F(RefusalFailures, AFolderMadeAfterAnotherTakesItsRights) {
  // Pinned to 022 so the expected rights of the parents hold whatever umask the run started with.
  test_support::ScopedUmask umask(022);
  // The made folder takes the rights with owner rwx added and no umask, so 0555 gives 0755 and
  // 0777 stays 0777. Parents drop the special bits and apply the umask: 01770 gives 0770 & ~022 =
  // 0750, and 0777 gives 0755.
  struct {
    char const* name;
    fs::perms rights;
    unsigned folder;
    unsigned parents;
  } const cases[] = {
      {"private", fs::perms(0700), 0700, 0700},  {"group", fs::perms(0750), 0750, 0750},
      {"open", fs::perms(0777), 0777, 0755},     {"read-only", fs::perms(0555), 0755, 0755},
      {"sticky", fs::perms(01770), 01770, 0750},
  };
  for (auto const& c : cases) {
    auto const top = temp / c.name;
    std::error_code ec;
    // top, a and b are all missing, so all three are made.
    EXPECT_EQ(create_directory_refusal(top / "a/b", c.rights, ec), no_failure) << c.name;
    EXPECT_FALSE(ec) << c.name;
    EXPECT_EQ(test_support::mode_of(top / "a/b"), c.folder) << c.name;
    EXPECT_EQ(test_support::mode_of(top / "a"), c.parents) << c.name;
    EXPECT_EQ(test_support::mode_of(top), c.parents) << c.name;
  }
  // A folder that stands is left as it is.
  fs::create_directory(temp / "standing");
  ::chmod((temp / "standing").c_str(), 0755);
  std::error_code ec;
  // The trailing slash names the standing folder itself, which keeps 0755 though 0700 was asked.
  EXPECT_EQ(create_directory_refusal(temp / "standing/", fs::perms(0700), ec), no_failure);
  EXPECT_EQ(test_support::mode_of(temp / "standing"), 0755u);

  test_support::write_file(temp / "file", "x");
  // A file in the way gives directory_not_creatable with ec set to not_a_directory, both as the
  // target and as a parent.
  EXPECT_EQ(create_directory_refusal(temp / "file", fs::perms(0700), ec), directory_not_creatable);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  EXPECT_EQ(create_directory_refusal(temp / "file/sub", fs::perms(0700), ec),
            directory_not_creatable);
  // One 300-byte name component is longer than a name may be, giving path_too_long.
  EXPECT_EQ(create_directory_refusal(temp / std::string(300, 'a'), fs::perms(0700), ec),
            path_too_long);
}

TEST_F(RefusalFailures, NamesAndPlacesThatCannotBe) {
  auto const long_name = temp / std::string(300, 'a');
  std::error_code ec;
  // The same over-long name is refused as path_too_long by create, read and remove alike.
  EXPECT_EQ(create_directory_refusal(long_name, ec), path_too_long);
  EXPECT_EQ(read_refusal(w(long_name)), path_too_long);
  EXPECT_EQ(remove_refusal(w(long_name)), path_too_long);

  test_support::write_file(temp / "file", "x");
  EXPECT_EQ(create_directory_refusal(temp / "file/sub", ec), directory_not_creatable);
  EXPECT_EQ(create_directory_refusal(temp / "file", ec), directory_not_creatable);
  EXPECT_EQ(ec, std::errc::not_a_directory);
  // Missing parents are made; the second call, on the folder that now stands, also gives
  // no_failure.
  EXPECT_EQ(create_directory_refusal(temp / "made/deeper", ec), no_failure);
  EXPECT_FALSE(ec);
  EXPECT_EQ(create_directory_refusal(temp / "made/deeper", ec), no_failure);
  EXPECT_EQ(read_refusal(w(temp / "missing")), file_not_exist);
  auto const stamp = fs::file_time_type::clock::now() - std::chrono::hours(1);
  // The stamp an hour back is read back exactly.
  EXPECT_TRUE(set_last_write_time(w(temp / "file"), stamp, LogLevel::Error));
  EXPECT_EQ(fs::last_write_time(temp / "file"), stamp);
  EXPECT_EQ(permissions_refusal(w(temp / "file"), fs::perms::owner_read), no_failure);
  // The rights become exactly owner_read and are not added to the old ones.
  EXPECT_EQ(fs::status(temp / "file").permissions(), fs::perms::owner_read);
  // A link cannot take the name of the file standing there; the result is the write fallback.
  EXPECT_EQ(Utilities::symlink_util::create_link_refusal("x", temp / "file", false),
            file_info_write_error);
}

TEST_F(RefusalFailures, ReadRefusalNeverBlocks) {
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading blocks while no writer is there, so it is refused by its type.
  // /dev/zero, a character device, is refused the same way.
  EXPECT_EQ(read_refusal(w(temp / "fifo")), invalid_file_type);
  EXPECT_EQ(read_refusal(L"/dev/zero"), invalid_file_type);
  // A directory is readable and passes.
  EXPECT_EQ(read_refusal(w(temp.path())), no_failure);
}

TEST_F(RefusalFailures, RenameAndRemoveLogAsAgreed) {
  test_support::SingletonLog log(LogLevel::Info);
  test_support::write_file(temp / "dä/€.txt", "x");
  auto const from = w(temp / "dä/€.txt");
  auto const to = w(temp / "dä/ü.txt");
  // The folder and file names hold non-ASCII characters, so the log lines also check the UTF-8
  // form of wide paths.
  EXPECT_TRUE(rename_file(from, to));
  // After the move the source is gone, so both refusals report file_not_exist.
  EXPECT_EQ(rename_refusal(from, to), file_not_exist);
  EXPECT_EQ(remove_refusal(from), file_not_exist);
  EXPECT_FALSE(remove_file(from, LogLevel::Error));
  EXPECT_TRUE(remove_file(to, LogLevel::Error));

  fs::create_directories(temp / "full/inner");
  EXPECT_FALSE(remove_file(w(temp / "full"), LogLevel::Warning));
  // This last call adds no line: with exactly four lines, the Warning line for the non-empty
  // folder is the last.
  EXPECT_FALSE(remove_file(w(temp / "full"), LogLevel::None));

  auto const u8 = [](std::wstring const& s) { return Utilities::util::wstring_to_string(s); };
  auto const lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  // The first two lines are identical Info lines naming both paths.
  EXPECT_EQ(lines[0], "Info\trename_file " + u8(from) + " " + u8(to));
  EXPECT_EQ(lines[1], "Info\trename_file " + u8(from) + " " + u8(to));
  EXPECT_EQ(lines[2], "Error\t" + Utilities::translation::translate_utf8("file_rename_error") +
                          u8(from) + " -> " + u8(to) + ": No such file or directory");
  EXPECT_EQ(lines[3].rfind("Warning\tError removing file: ", 0), 0u) << lines[3];
}

}  // namespace
