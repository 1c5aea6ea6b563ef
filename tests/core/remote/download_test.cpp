// Downloads from the loopback sshd into the engine's staging file: byte-identical at the sizes
// where chunks and the request window turn over, also when the server answers reads short or the
// file is longer or shorter than listed, a stop within one chunk that leaves nothing behind, and
// a session that carries no reply of one file over to the next.
#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "../sync/engine_fixture.h"
#include "core/config/RemotePaths.h"
#include "core/remote/SftpPipeline.h"
#include "core/remote/SshSessionScope.h"
#include "remote_fixture.h"

namespace {

using namespace KVO_Core;
using namespace remote_test;
using Utilities::FilesystemUtil::FileInfoResult;

// Each test runs once for each reply mode given at the instantiation below: "pass" relays the
// server's answers as they are, and "short" answers reads short.
class Download : public RemoteTest, public ::testing::WithParamInterface<char const*> {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    // The account is added only after the base fixture's SetUp has run, and it is reached through
    // the shim in the mode this run was given.
    add_through_shim(GetParam());
  }
  // A field of the fixture, so it lasts through every copy a test makes.
  engine_test::Running running;
};

TEST_P(Download, EverySizeArrivesByteIdentical) {
  std::size_t const chunk = 65536;
  // 0 and 1 are the smallest cases. chunk - 1, chunk and chunk + 1 sit on each side of one read.
  // The three values around 16 * chunk (1048576 bytes) sit on each side of a full window. 2 MiB +
  // 7 is 2097159 bytes, which is 32 whole chunks and a 7-byte tail.
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, chunk - 1, chunk, chunk + 1, 16 * chunk - 1, 16 * chunk,
        16 * chunk + 1, std::size_t{2 * 1024 * 1024 + 7}}) {
    // Each size gets its own source and staging names, so a file left by one size cannot pass for
    // another.
    fs::path const source = data.path() / ("src" + std::to_string(size));
    test_support::write_file(source, random_bytes(size));
    ::chmod(source.c_str(), 0640);
    // The source's time is pinned to at(0), so the staged file's time can be compared with T0
    // below.
    fs::last_write_time(source, engine_test::at(0));
    fs::path const staged = data.path() / ("dst" + std::to_string(size) + ".kvo-part");
    // ASSERT ends the loop at the first size that fails, and streaming the size names it.
    ASSERT_EQ(copy_ssh_to_fs(remote("nas", source), Utilities::from_path(staged)), CopyResult::Done)
        << size;
    // EXPECT_TRUE over == keeps a failure from printing both contents, which can be megabytes
    // long.
    EXPECT_TRUE(test_support::read_file(staged) == test_support::read_file(source)) << size;
    // The source's mode 0640 must carry over to the staged file, not the process's default mode.
    EXPECT_EQ(fs::status(staged).permissions(), fs::perms(0640)) << size;
    EXPECT_EQ(Utilities::file_time::to_time_t(fs::last_write_time(staged)), engine_test::T0);
  }
}

TEST_P(Download, AStopEndsItWithinOneChunkAndLeavesNoStagingFile) {
  fs::path const source = data.path() / "big";
  // 4 MiB is 64 chunks, so a stop near 200000 bytes lands well before the end.
  test_support::write_file(source, random_bytes(4 * 1024 * 1024));
  std::atomic<bool> stop{false};
  // While the override lives, the copy reads this flag as its stop request.
  RunContext::StopOverride override(stop);
  engine_test::RecordingSink sink;
  std::uint64_t seen_at_stop = 0;
  // 200000 lies just past three chunks (196608 bytes). The first report at or above it records the
  // count and raises the stop, and !stop keeps any later report from overwriting that count.
  sink.on_bytes = [&](std::uint64_t bytes) {
    if (bytes >= 200000 && !stop) {
      seen_at_stop = bytes;
      stop = true;
    }
  };
  fs::path const staged = data.path() / "big.kvo-part";
  EXPECT_EQ(copy_ssh_to_fs(remote("nas", source), Utilities::from_path(staged)),
            CopyResult::Cancelled);
  // If the last reported count equals the count at the stop, no further chunk was reported after
  // the stop was raised.
  EXPECT_EQ(sink.last_bytes.load(), seen_at_stop);
  // symlink_status also counts a link left at the staging path, even one whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
}

// libssh keeps a reply nobody waits for in the session's queue for good: a long pass would slow
// down and grow with every file.
bool queue_empty(SftpConnection const& connection) {
  // A connection that has no SFTP session fails the check too, so a failed connect cannot pass for
  // an empty queue.
  return connection.sftp() && connection.sftp()->queue == nullptr;
}

TEST_P(Download, EveryReplyIsTakenSoNothingIsLeftForTheNextFile) {
  // The scope keeps one session per account across the copies, so the connection opened after each
  // copy looks at the session those copies used.
  SshSessionScope scope;
  std::size_t const chunk = 65536;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{4000}, chunk + 1, 16 * chunk + 1}) {
    fs::path const source = data.path() / ("src" + std::to_string(size));
    test_support::write_file(source, random_bytes(size));
    fs::path const staged = data.path() / ("dst" + std::to_string(size) + ".kvo-part");
    ASSERT_EQ(copy_ssh_to_fs(remote("nas", source), Utilities::from_path(staged)), CopyResult::Done)
        << size;
    EXPECT_TRUE(test_support::read_file(staged) == test_support::read_file(source)) << size;
    SftpConnection pooled;
    pooled.connect(*get_account_from_path(remote("nas", source)));
    EXPECT_TRUE(queue_empty(pooled)) << size;
  }

  // A stop midway: the session that stays in use owes nothing either.
  fs::path const big = data.path() / "big";
  test_support::write_file(big, random_bytes(4 * 1024 * 1024));
  // The flag is raised once and never lowered again. Nothing else runs under this override
  // afterwards.
  std::atomic<bool> stop{false};
  {
    RunContext::StopOverride override(stop);
    engine_test::RecordingSink sink;
    sink.on_bytes = [&](std::uint64_t bytes) {
      // No guard is needed here, because the count at the stop is not checked.
      if (bytes >= 200000) stop = true;
    };
    EXPECT_EQ(copy_ssh_to_fs(remote("nas", big), Utilities::from_path(data.path() / "b.kvo-part")),
              CopyResult::Cancelled);
  }
  SftpConnection after;
  after.connect(*get_account_from_path(remote("nas", big)));
  EXPECT_TRUE(queue_empty(after));
}

// The size a file was listed with only shapes the read-ahead: a file that grew or shrank since
// arrives as it is now, to its real end.
TEST_P(Download, ReadsToTheRealEndWhateverSizeWasListed) {
  SshSessionScope scope;
  // 3 * 65536 + 5 is 196613 bytes: three full chunks and 5 more bytes.
  std::size_t const size = 3 * 65536 + 5;
  fs::path const source = data.path() / "src";
  std::string const bytes = random_bytes(size);
  test_support::write_file(source, bytes);
  SftpConnection connection;
  connection.connect(*get_account_from_path(remote("nas", source)));
  // No listed size at all, sizes below the real one, the exact size, one byte more, and twenty
  // times more. Each case must read exactly the bytes on disk and leave no reply behind.
  for (std::optional<std::uint64_t> listed :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
        std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{size / 2},
        std::optional<std::uint64_t>{size - 1}, std::optional<std::uint64_t>{size},
        std::optional<std::uint64_t>{size + 1}, std::optional<std::uint64_t>{20 * size}}) {
    SCOPED_TRACE(listed ? std::to_string(*listed) : "none");
    // A new handle for each listed size, so every read starts at offset 0.
    SftpFileHandle const file = connection.open(source.string(), O_RDONLY, 0);
    ASSERT_TRUE(file);
    std::string got;
    {
      // The pipeline lives only inside this block, so it is gone before the queue is checked
      // below.
      sftp_backend::ReadPipeline pipeline(connection, file.get(), listed);
      std::vector<char> buffer(sftp_backend::chunk_size);
      for (;;) {
        // next() gives the bytes read into the buffer, 0 at the end of the file, and a negative
        // value on error.
        ssize_t const n = pipeline.next(buffer);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.append(buffer.data(), static_cast<std::size_t>(n));
      }
    }
    // On a mismatch, the length read is printed instead of the bytes.
    EXPECT_TRUE(got == bytes) << got.size();
    EXPECT_TRUE(queue_empty(connection));
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, Download, ::testing::Values("pass", "short"));

// This test takes no reply mode: the account goes straight to the server, without the shim.
TEST_F(RemoteTest, DownloadsNeverWriteThroughALinkOrOverAFile) {
  add(key_account("nas"));
  fs::path const source = data.path() / "src";
  test_support::write_file(source, "payload");
  fs::path const victim = data.path() / "victim";
  test_support::write_file(victim, "keep");
  // The staging path is a link to another file. Writing through it would change victim.
  fs::create_symlink(victim, data.path() / "linked.kvo-part");
  // A regular file already stands at this staging path, and it must keep "old".
  test_support::write_file(data.path() / "there.kvo-part", "old");
  EXPECT_EQ(
      copy_ssh_to_fs(remote("nas", source), Utilities::from_path(data.path() / "linked.kvo-part")),
      CopyResult::Failed);
  EXPECT_EQ(
      copy_ssh_to_fs(remote("nas", source), Utilities::from_path(data.path() / "there.kvo-part")),
      CopyResult::Failed);
  EXPECT_EQ(test_support::read_file(victim), "keep");
  EXPECT_EQ(test_support::read_file(data.path() / "there.kvo-part"), "old");
  // Clears any reason left from the failures above, so the next take sees only the missing
  // source's reason.
  ssh_take_failure_reason();
  EXPECT_EQ(copy_ssh_to_fs(remote("nas", data.path() / "missing"),
                           Utilities::from_path(data.path() / "m.kvo-part")),
            CopyResult::Failed);
  EXPECT_EQ(ssh_take_failure_reason(), FileInfoResult::file_not_exist);
  // A source that cannot be read leaves no staging file behind.
  EXPECT_FALSE(fs::exists(data.path() / "m.kvo-part"));
}

}  // namespace
