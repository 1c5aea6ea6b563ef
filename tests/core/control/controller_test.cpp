// The controller's lifecycle: one at a time, the stop flag, wake and stop from other threads,
// a one-pass run of a real item, and the stack of progress messages.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "core/config/Config.h"
#include "core/control/ItemStatus.h"
#include "core/control/SyncArbiter.h"
#include "core/control/Synchronize.h"
#include "core/sync/engine_fixture.h"
#include "support/sftp_server.h"
#include "support/temp_dir.h"
#include "utilities/ThreadSaveStack.h"

namespace {

using namespace std::chrono_literals;
using KVO_Core::Config;
using KVO_Core::Synchronize;
using KVO_Core::SyncRole;
using KVO_Core::SyncType;

// Each test runs with HOME pointing at a fresh temp folder, a private SyncArbiter scope and an
// empty Config.
class ControllerTest : public ::testing::Test {
 protected:
  ControllerTest() : home_("HOME", dir.path().c_str()) {
    KVO_Core::SyncArbiter::use_private_scope();
    Config::instance()->reset();
  }
  // Destroys any controller a test left behind, since UnreachableItemIsReportedOnceAndNotSynced
  // never calls destroy, then empties Config so no item carries over into the next test.
  ~ControllerTest() override {
    Synchronize::destroy();
    Config::instance()->reset();
  }

  // Polls pred every 10 ms and returns true once it holds. It returns false only when a check
  // fails after the deadline, so the default 20 s allows about 2000 checks. Wrapped in
  // ASSERT_TRUE, a pass that hangs fails the test instead of blocking it.
  template <typename Pred>
  static bool eventually(Pred pred, std::chrono::seconds limit = 20s) {
    auto const end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Declared before home_, so the folder exists when home_ is built from its path. Members are
  // destroyed in reverse order, so HOME is restored before the folder is removed.
  test_support::TempDir dir;
  test_support::ScopedEnv home_;
};

// With no controller, stopping() is true, instance() throws and wake() does nothing. create()
// makes one and clears the flag, and a second create() of any type returns nullptr. destroy()
// removes only the live controller, and afterwards stopping() is true again.
TEST_F(ControllerTest, OneAtATimeAndTheStopFlagFollowsIt) {
  EXPECT_TRUE(Synchronize::stopping());
  EXPECT_FALSE(Synchronize::has_instance());
  EXPECT_THROW(Synchronize::instance(), std::runtime_error);
  Synchronize::wake();  // nothing to wake
  Synchronize* first =
      Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(Synchronize::stopping());
  EXPECT_EQ(&Synchronize::instance(), first);
  EXPECT_EQ(Synchronize::create(SyncType::Once, nullptr, SyncRole::Foreground, false, ""), nullptr)
      << "a live controller is never replaced";
  EXPECT_EQ(&Synchronize::instance(), first);
  Synchronize::wake();
  EXPECT_FALSE(Synchronize::instance_finished());
  // The address of home_ serves only as a pointer that differs from first; destroy must refuse it
  // and leave the controller in place.
  EXPECT_FALSE(Synchronize::destroy(reinterpret_cast<Synchronize*>(&home_)))
      << "only the caller's own controller";
  EXPECT_TRUE(Synchronize::has_instance());
  Synchronize::destroy();
  EXPECT_TRUE(Synchronize::stopping());
  EXPECT_FALSE(Synchronize::has_instance());
}

// stop() sets the flag and lets the continuous loop end, but the controller stays reachable until
// destroy(c), which returns true because c is the live one.
TEST_F(ControllerTest, StopEndsTheLoopButKeepsTheController) {
  Synchronize* c =
      Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
  ASSERT_NE(c, nullptr);
  Synchronize::stop();
  EXPECT_TRUE(Synchronize::stopping());
  EXPECT_TRUE(eventually([] { return Synchronize::instance_finished(); }));
  EXPECT_TRUE(Synchronize::has_instance());
  EXPECT_TRUE(Synchronize::destroy(c));
  EXPECT_FALSE(Synchronize::has_instance());
}

// The two file items share a source, but only the enabled one is copied. The disabled item gets no
// status, and its folder off is never created.
TEST_F(ControllerTest, OnePassRunsADueItemAndRecordsIt) {
  test_support::write_file(dir / "src/a.txt", "content");
  std::filesystem::create_directories(dir / "dst");
  KVO_Core::SyncItem item(L"one", KVO_Core::SyncItemType::File, engine_test::w(dir / "src/a.txt"),
                          engine_test::w(dir / "dst/a.txt"), L"");
  KVO_Core::SyncItem off(L"off", KVO_Core::SyncItemType::File, engine_test::w(dir / "src/a.txt"),
                         engine_test::w(dir / "off/a.txt"), L"");
  off.flags.enabled = false;
  Config::instance()->add(item, true);
  Config::instance()->add(off, true);
  Synchronize* c = Synchronize::create(SyncType::Once, nullptr, SyncRole::Background, false, "");
  ASSERT_NE(c, nullptr);
  // The pass finishes asynchronously, so its end is polled.
  ASSERT_TRUE(eventually([c] { return c->finished(); }));
  EXPECT_EQ(test_support::read_file(dir / "dst/a.txt"), "content");
  EXPECT_FALSE(std::filesystem::exists(dir / "off"));
  EXPECT_EQ(c->count_files(), 1u);
  auto status = KVO_Core::item_status::of(item);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->reachable);
  EXPECT_EQ(status->errors, 0u);
  auto recorded = Config::instance()->find_by_name(L"one");
  ASSERT_TRUE(recorded && recorded->last_run);
  EXPECT_TRUE(recorded->last_run->reachable);
  EXPECT_NE(recorded->last_sync, std::chrono::steady_clock::time_point::min());
  EXPECT_FALSE(KVO_Core::item_status::of(off));
  EXPECT_TRUE(Synchronize::destroy(c));
}

// How often files of a folder were opened since the watch began (each open is followed by a close,
// so that no two events in a row are alike and merged).
class Opens {
 public:
  // The descriptor is non-blocking, so of() can drain the queue and stop when read() finds nothing
  // more. If setup fails, the object is still built with a failure recorded; of() then counts
  // nothing, and the expected count fails too.
  explicit Opens(std::filesystem::path const& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE) < 0)
      ADD_FAILURE() << "no watch of " << folder;
  }
  ~Opens() {
    if (fd_ >= 0) ::close(fd_);
  }
  Opens(Opens const&) = delete;
  Opens& operator=(Opens const&) = delete;

  // Reads every pending event and adds each IN_OPEN of a named entry to counts_, so counts grow
  // across calls. An unseen name yields 0, which operator[] inserts. Each event is a fixed header
  // followed by len bytes of name, so the cursor moves past both. Events with len 0 concern the
  // watched folder itself and are skipped. The buffer is aligned for inotify_event so the cast
  // reads an aligned header.
  std::size_t of(std::string const& name) {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + got;) {
        auto const* event = reinterpret_cast<inotify_event const*>(at);
        if (event->len > 0 && (event->mask & IN_OPEN)) ++counts_[event->name];
        at += sizeof(inotify_event) + event->len;
      }
    return counts_[name];
  }

 private:
  // Owned by this object and closed once in the destructor; copying is deleted, so no second close
  // can happen.
  int fd_;
  std::map<std::string, std::size_t> counts_;
};

// The drive check at its start and the record at its end take one reading of the status file.
TEST_F(ControllerTest, APassReadsItsItemsStatusFileOnce) {
  test_support::write_file(dir / "src/a.txt", "content");
  std::filesystem::create_directories(dir / "dst");
  KVO_Core::SyncItem const item(L"one", KVO_Core::SyncItemType::File,
                                engine_test::w(dir / "src/a.txt"),
                                engine_test::w(dir / "dst/a.txt"), L"");
  std::optional<Opens> opens;
  for (int pass = 1; pass <= 2; ++pass) {
    // Added afresh, so that it is due again.
    Config::instance()->reset();
    Config::instance()->add(item, true);
    // Pass 1 runs unwatched and leaves the item's status file behind. The watch starts after
    // Config is filled but before the pass 2 controller exists, so only that pass's opens are
    // counted. A failed ASSERT returns before opens is read, so opens is always engaged at the
    // final check.
    if (pass == 2) opens.emplace(KVO_Core::item_status::directory());
    Synchronize* c = Synchronize::create(SyncType::Once, nullptr, SyncRole::Background, false, "");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(eventually([c] { return c->finished(); }));
    EXPECT_TRUE(Synchronize::destroy(c));
  }
  EXPECT_EQ(opens->of("one.status"), 1u);
  auto const status = KVO_Core::item_status::of(item);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->errors, 0u);
}

// A special file, a name that is not UTF-8 and a file whose target is newer: every pass records
// all three in the item's status and notes, although the log tells a newer target only once, and
// a preview lists them.
TEST_F(ControllerTest, EntriesLeftOutAreRecordedByEveryPassAndListedByAPreview) {
  // The last argument of put sets the file time. The target n.txt at 100 is newer than its source
  // at 0, and with time as the only comparison it is left out instead of copied. Together with the
  // fifo and the non-UTF-8 name, that makes three entries left out.
  engine_test::put(dir / "src/a.txt", "a", 0);
  engine_test::put(dir / "src/n.txt", "abc", 0);
  engine_test::put(dir / "dst/n.txt", "abd", 100);
  ASSERT_EQ(::mkfifo((dir / "src/pipe").c_str(), 0600), 0);
  test_support::write_file(dir / "src" / std::string("bad\xff.txt"), "x");
  KVO_Core::CompareItems time_only;
  time_only.items = {KVO_Core::CompareItem::Time};
  KVO_Core::SyncItem const item(L"docs", KVO_Core::SyncItemType::Tree, engine_test::w(dir / "src"),
                                engine_test::w(dir / "dst"), L"", KVO_Core::Exclusions{},
                                KVO_Core::SyncFlags{}, time_only);
  // Declared outside the loop so it collects both passes.
  engine_test::LogLines log;
  for (int pass = 1; pass <= 2; ++pass) {
    // Added afresh, so that it is due again.
    Config::instance()->reset();
    Config::instance()->add(item, true);
    Synchronize* c = Synchronize::create(SyncType::Once, nullptr, SyncRole::Background, false, "");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(eventually([c] { return c->finished(); }));
    auto const status = KVO_Core::item_status::of(item);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->errors, 0u);
    // The count is 3 on both passes, so logging a newer target only once does not reduce what the
    // status records.
    EXPECT_EQ(status->left_out, 3u) << "pass " << pass;
    EXPECT_NE(status->first_left_out.find(engine_test::w(dir / "src")), std::wstring::npos);
    auto const notes = c->notes();
    EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                            [](Utilities::LogMessage const& note) {
                              return note.text.find("left_out_note") != std::string::npos;
                            }),
              1)
        << "pass " << pass;
    EXPECT_TRUE(Synchronize::destroy(c));
  }
  EXPECT_EQ(log.count(Utilities::LogLevel::Info, "target_newer_not_copied"), 1u);
  EXPECT_EQ(test_support::read_file(dir / "dst/n.txt"), "abd");

  // Config still holds the item from pass 2, so the preview plans that item. The non-UTF-8 name is
  // listed under its folder, dir/src, instead of its own path. The paths are sorted because their
  // order is not relied on.
  Synchronize* preview =
      Synchronize::create(SyncType::Preview, nullptr, SyncRole::Foreground, false, "");
  ASSERT_NE(preview, nullptr);
  ASSERT_TRUE(eventually([preview] { return preview->finished(); }));
  KVO_Core::LeftOut const& planned = preview->plan().left_out;
  EXPECT_EQ(planned.count, 3u);
  std::vector<std::wstring> paths;
  for (KVO_Core::LeftOutEntry const& entry : planned.listed) paths.push_back(entry.path);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::wstring>{engine_test::w(dir / "src"),
                                              engine_test::w(dir / "src/n.txt"),
                                              engine_test::w(dir / "src/pipe")}));
  EXPECT_TRUE(Synchronize::destroy(preview));
}

// The source none.txt never exists. The item's last_sync stays at min(), so the next pass tries it
// again.
TEST_F(ControllerTest, UnreachableItemIsReportedOnceAndNotSynced) {
  KVO_Core::SyncItem item(L"gone", KVO_Core::SyncItemType::File, engine_test::w(dir / "none.txt"),
                          engine_test::w(dir / "dst/a.txt"), L"");
  Config::instance()->add(item, true);
  engine_test::LogLines log;
  Synchronize* c = Synchronize::create(SyncType::Once, nullptr, SyncRole::Background, false, "");
  ASSERT_TRUE(eventually([c] { return c->finished(); }));
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "source_or_target_not_reachable"), 1u);
  ASSERT_EQ(c->unreachable_items().size(), 1u);
  EXPECT_TRUE(c->unreachable_items()[0].warn);
  auto status = KVO_Core::item_status::of(item);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reachable);
  EXPECT_EQ(Config::instance()->find_by_name(L"gone")->last_sync,
            std::chrono::steady_clock::time_point::min())
      << "an unreachable item stays due";
}

// A server that cannot be reached is one error in the service's status at every pass, as in a
// pass's summary, also once its line is no longer said.
TEST_F(ControllerTest, AnUnreachableServerIsOneErrorInTheStatus) {
  // closed_port() gives a port that refuses connections, so every pass fails to reach the SSH
  // target of item up while its local source exists.
  test_support::write_file(dir / "src/a.txt", "content");
  KVO_Core::SshAccount nas;
  nas.set_name("nas");
  nas.set_host("127.0.0.1");
  nas.set_user("me");
  nas.set_password("secret");
  nas.port = test_support::closed_port();
  Config::instance()->add(nas, true);
  KVO_Core::SyncItem item(L"up", KVO_Core::SyncItemType::File, engine_test::w(dir / "src/a.txt"),
                          L"", L"");
  item.set_target(std::make_unique<KVO_Core::SshPath>(nas, L"/srv/a.txt"));
  Config::instance()->add(item, true);
  Synchronize* c =
      Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
  ASSERT_TRUE(eventually([&] { return KVO_Core::item_status::of(item).has_value(); }));
  // The first pass says the line; a later one, which does not, records over this mark.
  KVO_Core::LastRun mark;
  mark.errors = 99;
  Config::instance()->record_last_run(L"up", mark);
  // Reads last_run afresh on each call, so the poll sees each pass's record. A value other than 99
  // proves a later pass recorded over the mark.
  auto const later = [] { return Config::instance()->find_by_name(L"up")->last_run; };
  ASSERT_TRUE(eventually([&] { return later() && later()->errors != 99; }));
  EXPECT_EQ(later()->errors, 1u);
  auto const status = KVO_Core::item_status::of(item);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->reachable);
  EXPECT_EQ(status->errors, 1u);
  EXPECT_TRUE(Synchronize::destroy(c));
}

// Setting a message resets copied_bytes from 99 to 0. Taking the message returns only the newest
// one, three with bytes 3, and clears the rest, so the second get_message() is empty.
TEST_F(ControllerTest, ProgressMessagesKeepTheNewest) {
  Synchronize* c =
      Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->get_message().text, L"");
  Synchronize::report_copied_bytes(99);
  EXPECT_EQ(c->copied_bytes(), 99u);
  Synchronize::set_progress_message(L"one", L"", 1);
  Synchronize::set_progress_message(L"two", L"", 2);
  Synchronize::set_progress_message(L"three", L"d", 3);
  EXPECT_EQ(c->copied_bytes(), 0u);
  auto m = c->get_message();
  EXPECT_EQ(m.text, L"three");
  EXPECT_EQ(m.bytes, 3u);
  EXPECT_EQ(c->get_message().text, L"");
  Synchronize::destroy();
  Synchronize::set_progress_message(L"lost", L"", 1);  // no controller: nothing happens
}

// Trace: push 1, 2, 3; pop(out) gives 3 and pop() gives 2, leaving [1]; push 4 gives [1, 4];
// keep_newest(1) drops 1, so the last pop gives 4 and the stack is empty. A failed pop(out) leaves
// out at 7.
TEST(ThreadSaveStack, LastInFirstOutAndEmptyStack) {
  Utilities::ThreadSaveStack<int> stack;
  int out = 7;
  EXPECT_THROW(stack.pop(out), Utilities::EmptyStack);
  EXPECT_EQ(out, 7);
  EXPECT_THROW(stack.pop(), Utilities::EmptyStack);
  stack.push(1);
  stack.push(2);
  stack.push(3);
  EXPECT_EQ(stack.size(), 3u);
  stack.pop(out);
  EXPECT_EQ(out, 3);
  EXPECT_EQ(*stack.pop(), 2);
  EXPECT_EQ(stack.size(), 1u);
  stack.push(4);
  stack.keep_newest(1);
  EXPECT_EQ(*stack.pop(), 4);
  EXPECT_TRUE(stack.empty());
  try {
    stack.pop();
  } catch (Utilities::EmptyStack const& e) {
    EXPECT_STREQ(e.what(), "empty stack");
  }
}

// wake() and stop() from another thread while controllers come and go must never touch one that
// is being destroyed (run under the thread sanitizer).
TEST_F(ControllerTest, WakeAndStopRaceCreateAndDestroyConcurrency) {
  // poker keeps calling wake and the queries, and stopper calls stop every 50th turn, while the
  // main thread creates and destroys 100 controllers. A stop can land between a create and its
  // wake. After both threads join, no controller is left and stopping() is true.
  std::atomic<bool> done{false};
  std::thread poker([&] {
    while (!done.load()) {
      Synchronize::wake();
      Synchronize::instance_finished();
      Synchronize::has_instance();
    }
  });
  std::thread stopper([&] {
    int n = 0;
    while (!done.load()) {
      if (++n % 50 == 0) Synchronize::stop();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 100; ++i) {
    Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
    Synchronize::wake();
    Synchronize::destroy();
  }
  done = true;
  poker.join();
  stopper.join();
  EXPECT_FALSE(Synchronize::has_instance());
  EXPECT_TRUE(Synchronize::stopping());
}

}  // namespace
