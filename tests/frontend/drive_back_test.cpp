// A drive plugged back in while the service runs is used at once, however long it was out; and a
// `run` beside the running service reports the pass it ran, not the service's verdict.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"
#include "frontend/server_stores.h"
#include "support/scoped_mount.h"

namespace {

using namespace frontend_test;

class DriveBack : public FrontEnd {};

TEST_F(DriveBack, ADrivePluggedInIsUsedAtOnceWhateverTheWaitHadGrownTo) {
  test_support::ScopedExt4 drive(files / "stick");
  if (!drive.ok()) GTEST_SKIP() << drive.error();
  // One item on its cycle, one that watches its source for changes.
  Item plain = tree_item("plain", files / "docs", drive.path() / "plain");
  plain.cycle = "30";
  Item watched = tree_item("watched", files / "notes", drive.path() / "watched", false,
                           R"(, "watchChanges": "true")");
  for (Item const& item : {plain, watched}) test_support::write_file(item.source / "a.txt", "a");
  write_config(config_json({plain, watched}));
  start();
  for (Item const& item : {plain, watched})
    ASSERT_TRUE(eventually([&] {
      return test_support::read_file(item.target / "a.txt") == "a" &&
             status_of(item.name)["reachable"] == "1";
    })) << log();

  ASSERT_TRUE(drive.unplug()) << "the stick stays mounted";
  for (Item const& item : {plain, watched})
    ASSERT_TRUE(eventually([&] { return status_of(item.name)["reachable"] == "0"; }, 60s)) << log();
  // Work goes on while the stick is out.
  for (Item const& item : {plain, watched}) test_support::write_file(item.source / "b.txt", "b");
  // The service has looked for the stick five times: a sixth look would wait 30 s or more.
  ASSERT_TRUE(eventually(
      [&] { return log_count("Target not reachable: " + plain.target.string() + "\n") >= 5; },
      120s))
      << log();

  ASSERT_TRUE(drive.plug_in());
  for (Item const& item : {plain, watched}) {
    SCOPED_TRACE(item.name);
    EXPECT_TRUE(
        eventually([&] { return test_support::read_file(item.target / "b.txt") == "b"; }, 20s))
        << log();
    EXPECT_TRUE(eventually([&] { return status_of(item.name)["reachable"] == "1"; })) << log();
  }
  Outcome const status = cli({"status"});
  EXPECT_EQ(count_of(status.out, ": Synchronised"), 2u) << status.out;
  EXPECT_EQ(terminate(), 0);
}

// While the first pass after the drive came back runs, `status` says the item is being
// synchronised, not the verdict of the pass that found the drive out. The server's paced download
// keeps the pass going long enough to ask.
TEST_F(DriveBack, StatusTellsOfThePassThatReachedTheDriveAgain) {
  test_support::ScopedExt4 drive(files / "stick");
  if (!drive.ok()) GTEST_SKIP() << drive.error();
  SftpStore server;
  ASSERT_EQ(server.problem(), "");
  server.overwrite("a.txt", "a");
  Item pulled = tree_item("pulled", server.target(), drive.path() / "pulled");
  write_config(config_with_accounts({pulled}, server.accounts(), R"(, "TransferLimitKB": "256")"));
  start();
  ASSERT_TRUE(eventually([&] {
    return test_support::read_file(pulled.target / "a.txt") == "a" &&
           status_of("pulled")["reachable"] == "1";
  })) << log();

  ASSERT_TRUE(drive.unplug()) << "the stick stays mounted";
  ASSERT_TRUE(eventually([&] { return status_of("pulled")["reachable"] == "0"; }, 60s)) << log();
  // About 16 s at the limit.
  server.overwrite("big.bin", std::string(4 << 20, 'b'));
  ASSERT_TRUE(drive.plug_in());
  // The download has begun: its staged copy stands on the stick.
  auto const copying = [&] {
    std::error_code ec;
    for (auto const& entry : fs::directory_iterator(pulled.target, ec))
      if (entry.path().filename().string().starts_with("big.bin")) return true;
    return false;
  };
  ASSERT_TRUE(eventually(copying, 30s)) << log();
  Outcome const during = cli({"status", "pulled"});
  EXPECT_EQ(during.out.find("Not reachable"), std::string::npos) << during.out;
  EXPECT_NE(during.out.find("pulled: Being synchronised now"), std::string::npos) << during.out;

  EXPECT_TRUE(eventually([&] { return fs::exists(pulled.target / "big.bin"); }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return status_of("pulled")["pass_started"].empty(); })) << log();
  Outcome const after = cli({"status", "pulled"});
  EXPECT_NE(after.out.find("pulled: Synchronised"), std::string::npos) << after.out;
  EXPECT_EQ(terminate(), 0);
}

// Rewrites an item's status file as the service would after a pass that found the drive out, as
// soon as another process has written it.
class StatusOverwriter {
 public:
  StatusOverwriter(fs::path folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)), inotify_(::inotify_init1(IN_CLOEXEC)) {
    fs::create_directories(folder_);
    ::inotify_add_watch(inotify_, folder_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    thread_ = std::thread([this] { overwrite_once(); });
  }
  ~StatusOverwriter() {
    thread_.join();
    ::close(inotify_);
  }
  StatusOverwriter(StatusOverwriter const&) = delete;
  StatusOverwriter& operator=(StatusOverwriter const&) = delete;
  bool done() const { return done_; }

 private:
  void overwrite_once() {
    auto const end = std::chrono::steady_clock::now() + 120s;
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < end) {
      pollfd ready{inotify_, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      ssize_t const length = ::read(inotify_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < length;) {
        auto const* event = reinterpret_cast<inotify_event const*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || name_ != event->name) continue;
        std::string text = test_support::read_file(folder_ / name_);
        auto const flag = text.find("reachable\t1");
        if (flag == std::string::npos) continue;
        text.replace(flag, 11, "reachable\t0");
        fs::path const beside = folder_ / "other-writer.tmp";
        test_support::write_file(beside, text);
        fs::rename(beside, folder_ / name_);
        done_ = true;
        return;
      }
    }
  }

  fs::path folder_;
  std::string name_;
  int inotify_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

TEST_F(DriveBack, RunReportsItsOwnPassWhateverIsWrittenMeanwhile) {
  test_support::write_file(files / "src/a.txt", "a");
  write_config(config_json({tree_item("c", files / "src", files / "dst")}));
  Outcome run;
  {
    StatusOverwriter other(status_file("c").parent_path(), "c.status");
    run = cli({"run", "c"});
    EXPECT_TRUE(eventually([&] { return other.done(); }, 120s));
  }
  EXPECT_EQ(status_of("c")["reachable"], "0") << "the other writer wrote after the pass";
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("1 copied"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Synchronised"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Not reachable"), std::string::npos) << run.out;
}

}  // namespace
