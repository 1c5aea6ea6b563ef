// A phone's sync pass in one process: the device link on loopback, the controller, a scripted
// phone whose SFTP server is the loopback sshd (password login, pinned host key). What the phone
// reads, what arrives, which controller ran the items, and what is left afterwards.
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config/Config.h"
#include "core/control/PhonePassControl.h"
#include "core/control/SyncArbiter.h"
#include "core/control/Synchronize.h"
#include "core/devicelink/DeviceLink.h"
#include "core/devicelink/link_fixture.h"
#include "platform/FileDescriptor.h"
#include "support/sftp_server.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using KVO_Core::Config;
using KVO_Core::DeviceLink;
using KVO_Core::Synchronize;
using KVO_Core::SyncRole;
using KVO_Core::SyncType;
using test_support::SftpServer;
using Clock = std::chrono::steady_clock;

// Splits a reply into its lines with getline. A final line without a newline is still kept, and a
// trailing newline adds no empty element, so an empty reply gives an empty vector.
std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text is compared byte for byte with reply lines, so key order and the absence of spaces
// matter. For example, done_line(true, 0) gives {"type":"done","completed":true,"errors":0}.
std::string done_line(bool completed, std::uint64_t errors) {
  return std::string(R"({"type":"done","completed":)") + (completed ? "true" : "false") +
         ",\"errors\":" + std::to_string(errors) + "}";
}

// For example, progress_line(1, 2) gives {"type":"progress","done":1,"total":2}, which
// expect_complete_pass matches exactly.
std::string progress_line(std::size_t done, std::size_t total) {
  return R"({"type":"progress","done":)" + std::to_string(done) +
         ",\"total\":" + std::to_string(total) + "}";
}

// The errors of a done line; -1 when the reply has none.
long errors_of(std::string const& reply) {
  // The leading comma ties the key to a field boundary. rfind takes the last occurrence, which is
  // the done line that ends the reply.
  std::string const key = R"(,"errors":)";
  auto const at = reply.rfind(key);
  // Without a done line or without the key, the result is -1, so callers' EXPECT_GE(..., 1) fails
  // instead of reading a stray number.
  if (at == std::string::npos || reply.find(R"({"type":"done")") == std::string::npos) return -1;
  // stol reads the leading digits and stops at the closing brace, so ,"errors":3} gives 3.
  return std::stol(reply.substr(at + key.size()));
}

// Holds a role's lock as another process would, so that the controller of the other role waits.
class HeldLock {
 public:
  // O_CREAT lets the lock file be taken even before any controller has made it. The lock path
  // comes from the arbiter, whose scope the fixture's constructor set beforehand.
  explicit HeldLock(SyncRole role)
      : fd_(::open(KVO_Core::SyncArbiter::lock_path(role).c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                   0600)) {
    // LOCK_NB keeps the constructor from blocking. locked_ is true only when fd_ tests true and
    // the exclusive flock returns 0, and each test asserts locked() before relying on the lock.
    locked_ = fd_ && ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0;
  }
  bool locked() const { return locked_; }
  // Lets a test free the lock partway through, so a waiting controller can go on. The locked_
  // guard makes a second call do nothing.
  void release() {
    if (locked_) ::flock(fd_.get(), LOCK_UN);
    locked_ = false;
  }

 private:
  platform::FileDescriptor fd_;
  bool locked_ = false;
};

// Each test runs a device link from the base fixture, a loopback SFTP server, and the pass control
// the link reports to. The phone and the PC get separate folders under the test's folder.
class PhonePass : public devicelink_test::LinkTest {
 protected:
  PhonePass() {
    // Set in the constructor, so it is in place before SetUp, before start() and before any
    // HeldLock asks the arbiter for a lock path.
    KVO_Core::SyncArbiter::use_private_scope();
    link().set_pass_control(&control);
  }
  // The order matters. The link is stopped and loses its pointer to control before the derived
  // members are destroyed. Then any controller a test left behind is destroyed, and the pass limit
  // is reset to an hour, since it is a setting that outlives one test.
  ~PhonePass() override {
    link().stop();
    link().set_pass_control(nullptr);
    Synchronize::destroy();
    // Restores the hour after TheTimeLimitEndsAPass... lowered it to 1500 ms for its own pass.
    DeviceLink::set_pass_limit(1h);
  }

  void SetUp() override {
    ASSERT_TRUE(server.started()) << "the loopback sshd did not start";
    ASSERT_FALSE(phone.fingerprint().empty());
    // The phone's folders lie in the test's folder, readable by the password account.
    fs::create_directories(phone_root());
    fs::create_directories(pc_root());
    test_support::open_for_everyone(dir.path(), phone_root());
    // The phone's own files belong to the account that its server logs in.
    struct passwd const* user = ::getpwnam(SftpServer::password_user().c_str());
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(::chown(phone_root().c_str(), user->pw_uid, user->pw_gid), 0);
    // Pairing comes before start(), so the device and its fingerprint are in the configuration
    // before the link begins to accept hellos.
    pair(id, phone);
    ASSERT_TRUE(start());
  }

  fs::path phone_root() const { return dir / "phone-files"; }
  fs::path pc_root() const { return dir / "pc"; }

  void pair(std::string const& device_id, test_support::FakePhone const& who) const {
    // Records the phone's fingerprint together with the loopback server's host key, which pins the
    // key the pass will accept from the phone's SFTP side.
    Config::instance()->add(
        KVO_Core::Device{device_id, "Phone", who.fingerprint(), server.host_key()}, false);
  }

  // A tree item from the phone's folder `name` to the PC's folder of the same name, or back.
  KVO_Core::SyncItem from_phone(std::string const& name, bool back = false) const {
    // The side on the phone is the device id, a colon and then a local path, for example
    // "0123...cdef:/…/phone-files/DCIM". That prefix is what marks a path as a phone's.
    std::wstring const phone_side =
        Utilities::util::string_to_wstring(id + ":") + Utilities::from_path(phone_root() / name);
    std::wstring const pc_side = Utilities::from_path(pc_root() / name);
    // With back set, source and target swap, so the PC folder becomes the source.
    KVO_Core::SyncItem item(Utilities::util::string_to_wstring(name), KVO_Core::SyncItemType::Tree,
                            back ? pc_side : phone_side, back ? phone_side : pc_side, L"");
    // An hour's cycle keeps the cycle alone from bringing the item round again within a test that
    // lasts seconds.
    item.sync_cycle = 3600;
    return item;
  }
  KVO_Core::SyncItem to_phone(std::string const& name) const { return from_phone(name, true); }
  // Phone files in the folder `name`, readable by the password account.
  void phone_files(std::string const& name, std::vector<std::string> const& files) const {
    // Each file holds its own relative name, for example DCIM/b/c.jpg holds "DCIM/b/c.jpg", so a
    // later read shows which file arrived where.
    for (std::string const& file : files)
      test_support::write_file(phone_root() / name / file, name + "/" + file);
    // Permissions are opened after writing, so that subfolders created by write_file are covered
    // too.
    test_support::open_for_everyone(dir.path(), phone_root() / name);
  }

  // A two-way item between the PC's folder `name` and the same folder on the phone, which stands
  // already (owned by the phone's login): the pass lists that folder only after its copies were
  // handed to the pipeline's workers.
  KVO_Core::SyncItem both_ways_level(std::string const& name) const {
    // Starts from to_phone, so the PC folder is the source and the phone folder the target, and
    // then turns the item into a two-way Directory item.
    KVO_Core::SyncItem item = to_phone(name);
    item.type = KVO_Core::SyncItemType::Directory;
    item.flags.twoWaySync = true;
    fs::create_directories(phone_root() / name);
    test_support::open_for_everyone(dir.path(), phone_root() / name);
    struct passwd const* user = ::getpwnam(SftpServer::password_user().c_str());
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
    // returning void, and this one returns the item.
    EXPECT_TRUE(user && ::chown((phone_root() / name).c_str(), user->pw_uid, user->pw_gid) == 0);
    return item;
  }
  // Whether a staging file of an upload is left in the phone's folder `name`.
  bool staging_left(std::string const& name) const {
    // Looks only at the folder's top level, for names ending in ".kvo-part".
    for (auto const& entry : fs::directory_iterator(phone_root() / name))
      if (entry.path().filename().string().ends_with(".kvo-part")) return true;
    return false;
  }

  static std::string hello(std::string const& device_id, std::uint16_t sftp_port,
                           std::string const& password = SftpServer::password()) {
    // One JSON object per line, ended by "\n". The port travels as a quoted string, and "serving"
    // is true, which asks for a pass.
    return R"({"type":"hello","deviceId":")" + device_id + R"(","sftpPort":")" +
           std::to_string(sftp_port) + R"(","sftpUser":")" + SftpServer::password_user() +
           R"(","sftpPassword":")" + password + R"(","serving":"true","appVersion":"1.0"})" + "\n";
  }
  std::string serve(std::uint16_t sftp_port, std::string const& password = SftpServer::password()) {
    // Sends the hello over TLS to the link's port as the paired phone and returns the whole reply
    // text.
    return phone.tls(link().tcp_port(), hello(id, sftp_port, password)).reply;
  }

  // The lines after the items line: serve, progress lines that grow to `total`, the done line.
  static void expect_complete_pass(std::string const& reply, std::size_t total) {
    std::vector<std::string> const lines = lines_of(reply);
    // The minimum is four lines: items, serve, at least one progress line and done.
    ASSERT_GE(lines.size(), 4u) << reply;
    EXPECT_EQ(lines[0].rfind(R"({"type":"items",)", 0), 0u) << reply;
    EXPECT_EQ(lines[1], R"({"type":"serve"})") << reply;
    std::size_t last = 0;
    for (std::size_t i = 2; i + 1 < lines.size(); ++i) {
      std::size_t done = 0;
      for (std::size_t n = last + 1; n <= total; ++n)
        if (lines[i] == progress_line(n, total)) done = n;
      EXPECT_GT(done, last) << "progress only grows: " << reply;
      last = done;
    }
    EXPECT_EQ(last, total) << reply;
    // A complete pass ends with completed true and zero errors.
    EXPECT_EQ(lines.back(), done_line(true, 0)) << reply;
  }

  // After a pass: no trace of the phone's login is left, and the controller runs its items no more.
  void expect_pass_over() const {
    // The pass's login must be gone both from the stored device account and from the link's
    // presence, and the password must appear neither in the log nor in any regular file under the
    // link's folder.
    auto const account = Config::instance()->device_account(id);
    ASSERT_TRUE(account.has_value());
    EXPECT_TRUE(account->password().empty());
    EXPECT_TRUE(account->host().empty()) << "the device's own account, not the pass's";
    auto const presence = link().presence(id);
    ASSERT_TRUE(presence.has_value());
    EXPECT_FALSE(presence->serving);
    EXPECT_TRUE(presence->sftp_password.empty());
    EXPECT_FALSE(link().serving(id));
    EXPECT_EQ(log().find(SftpServer::password()), std::string::npos) << "the password was logged";
    for (auto const& entry : fs::recursive_directory_iterator(dir / "link")) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(test_support::read_file(entry.path()).find(SftpServer::password()),
                std::string::npos)
          << entry.path();
    }
  }

  // Built from dir, which belongs to the base fixture and so already exists when this member is
  // initialised.
  SftpServer server{dir / "server"};
  KVO_Core::PhonePassControl control;
  std::string const id = "0123456789abcdef0123456789abcdef";
};

TEST_F(PhonePass, ARunningControllerIsWokenRunsThePhonesItemsAndThenNoMore) {
  phone_files("DCIM", {"a.jpg", "b/c.jpg"});
  test_support::write_file(pc_root() / "Docs/letter.txt", "dear phone");
  Config::instance()->add(from_phone("DCIM"), false);
  Config::instance()->add(to_phone("Docs"), false);
  // A continuous background controller exists before the hello, so the pass has to wake this one
  // and not make its own.
  Synchronize* background =
      Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
  ASSERT_NE(background, nullptr);

  std::string const reply = serve(server.port());
  // Two items, DCIM from the phone and Docs to it, give progress up to 2 of 2.
  expect_complete_pass(reply, 2);
  EXPECT_EQ(test_support::read_file(pc_root() / "DCIM/b/c.jpg"), "DCIM/b/c.jpg") << log();
  EXPECT_EQ(test_support::read_file(phone_root() / "Docs/letter.txt"), "dear phone");
  struct stat written {};
  ASSERT_EQ(::stat((phone_root() / "Docs/letter.txt").c_str(), &written), 0);
  // A nonzero owner shows the upload went through the password account's login, not through the
  // test process writing as root.
  EXPECT_NE(written.st_uid, 0u) << "written by the phone's own login";
  ASSERT_TRUE(Synchronize::has_instance());
  EXPECT_EQ(&Synchronize::instance(), background) << "woken, not replaced";
  EXPECT_NE(
      log().find(Utilities::translation::translate_utf8("device_pass_finished", {"Phone", "0"})),
      std::string::npos);
  expect_pass_over();

  phone_files("DCIM", {"later.jpg"});
  test_support::write_file(pc_root() / "Docs/later.txt", "later");
  // Three seconds gives the still-running background controller time to act. New files must stay
  // uncopied, because the phone is no longer served.
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(fs::exists(pc_root() / "DCIM/later.jpg"))
      << "the background controller runs a phone's items only while it is served";
  EXPECT_FALSE(fs::exists(phone_root() / "Docs/later.txt"));
}

TEST_F(PhonePass, WithoutAControllerAOnePassControllerIsMadeAndGoneBeforeDone) {
  phone_files("DCIM", {"a.jpg"});
  Config::instance()->add(from_phone("DCIM"), false);
  ASSERT_FALSE(Synchronize::has_instance());

  std::string const reply = serve(server.port());
  // Checked right after the reply is read: the one-pass controller is already gone by then.
  EXPECT_FALSE(Synchronize::has_instance()) << "destroyed before the done line";
  expect_complete_pass(reply, 1);
  EXPECT_EQ(test_support::read_file(pc_root() / "DCIM/a.jpg"), "DCIM/a.jpg") << log();
  expect_pass_over();
}

TEST_F(PhonePass, APhoneThatCannotBeReachedIsNoSuccessAlsoOnARetryButIsProbedAfresh) {
  phone_files("DCIM", {"a.jpg"});
  KVO_Core::SyncItem item = from_phone("DCIM");
  // Reported once at Info while it stays unreachable: no error line of its own.
  item.flags.warnIfUnreachable = false;
  Config::instance()->add(item, false);
  ASSERT_NE(Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, ""),
            nullptr);

  struct Case {
    char const* what;
    std::uint16_t port;
    std::string password;
  };
  std::uint16_t const closed = test_support::closed_port();
  // Two ways of not reaching the phone, a closed port and a rejected password. Each is tried
  // twice, so that a retry after a failure is again counted as an error and not taken as success.
  for (Case const& c : {Case{"port closed", closed, SftpServer::password()},
                        Case{"wrong password", server.port(), "not-the-password"}}) {
    SCOPED_TRACE(c.what);
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::string const reply = serve(c.port, c.password);
      EXPECT_GE(errors_of(reply), 1) << "attempt " << attempt << ": " << reply << log();
      EXPECT_FALSE(fs::exists(pc_root() / "DCIM/a.jpg"));
    }
  }
  // The rejected password must not reach the log either.
  EXPECT_EQ(log().find("not-the-password"), std::string::npos);
  // The next serve brings a working login at once, although the last answer was "unreachable".
  expect_complete_pass(serve(server.port()), 1);
  EXPECT_EQ(test_support::read_file(pc_root() / "DCIM/a.jpg"), "DCIM/a.jpg") << log();
  expect_pass_over();
}

TEST_F(PhonePass, TheTimeLimitEndsAPassThatCannotRunIncompleteWithoutProgress) {
  phone_files("DCIM", {"a.jpg"});
  Config::instance()->add(from_phone("DCIM"), false);
  // A service's background pass holds its lock: the one-pass controller waits for it.
  HeldLock background(SyncRole::Background);
  ASSERT_TRUE(background.locked());
  DeviceLink::set_pass_limit(1500ms);

  std::vector<std::string> const lines = lines_of(serve(server.port()));
  // Exactly items, serve and done, with no progress line, since nothing ran before the limit ended
  // the pass.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"type":"serve"})");
  EXPECT_EQ(lines[2], done_line(false, 0));
  EXPECT_FALSE(Synchronize::has_instance());
  EXPECT_FALSE(fs::exists(pc_root() / "DCIM/a.jpg"));
  EXPECT_NE(
      log().find(Utilities::translation::translate_utf8("device_pass_incomplete", {"Phone", "0"})),
      std::string::npos);
  expect_pass_over();
}

TEST_F(PhonePass, AnItemThatWillNotRunNowEndsThePassAtOnce) {
  phone_files("DCIM", {"a.jpg"});
  phone_files("Music", {"song.mp3"});
  Config::instance()->add(from_phone("DCIM"), false);
  KVO_Core::SyncItem later = from_phone("Music");
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  later.flags.schedule.limited = true;
  // tm_wday counts from Sunday as 0, and (tm_wday + 6) % 7 maps Monday to bit 0 through Sunday to
  // bit 6, as in the 31 used for weekdays. On a Wednesday tm_wday is 3, bit 2 is cleared, and 127
  // & ~4 = 123: every day but today.
  later.flags.schedule.days = static_cast<std::uint8_t>(127 & ~(1u << ((local.tm_wday + 6) % 7)));
  Config::instance()->add(later, false);
  ASSERT_NE(Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, ""),
            nullptr);

  auto const start = Clock::now();
  std::vector<std::string> const lines = lines_of(serve(server.port()));
  // The hour-long cycle must not hold the pass open, because the Music item cannot run today.
  EXPECT_LT(Clock::now() - start, 20s) << "not held for the hour";
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), done_line(false, 0));
  // DCIM counts as 1 of 2 before the pass ends incomplete.
  EXPECT_EQ(lines[lines.size() - 2], progress_line(1, 2));
  EXPECT_TRUE(fs::exists(pc_root() / "DCIM/a.jpg"));
  EXPECT_FALSE(fs::exists(pc_root() / "Music/song.mp3"));
}

TEST_F(PhonePass, TheWaitEndsWhenTheControllerItWaitsOnHasFinished) {
  phone_files("DCIM", {"a.jpg"});
  Config::instance()->add(from_phone("DCIM"), false);
  // A front end's run holds the foreground lock: the background controller waits for it.
  HeldLock foreground(SyncRole::Foreground);
  ASSERT_TRUE(foreground.locked());
  Synchronize* background =
      Synchronize::create(SyncType::Continuous, nullptr, SyncRole::Background, false, "");
  ASSERT_NE(background, nullptr);

  auto const start = Clock::now();
  auto pass = std::async(std::launch::async, [&] { return serve(server.port()); });
  while (!link().serving(id) && Clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(link().serving(id));
  Synchronize::stop();  // its worker ends; the controller stays until its maker destroys it
  std::string const reply = pass.get();
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(lines_of(reply).back(), done_line(false, 0)) << reply;
  // The link ends the pass but leaves the controller it did not make. The test destroys it itself.
  ASSERT_TRUE(Synchronize::has_instance()) << "not the link's to destroy";
  EXPECT_TRUE(Synchronize::destroy(background));
}

TEST_F(PhonePass, AnotherPhoneIsServedOnlyAfterThePassIsDone) {
  phone_files("DCIM", {"a.jpg"});
  Config::instance()->add(from_phone("DCIM"), false);
  test_support::FakePhone second(dir / "second", "second");
  std::string const second_id = "fedcba9876543210fedcba9876543210";
  pair(second_id, second);
  // The held lock keeps the first pass waiting, so the second hello arrives while it is still
  // open.
  HeldLock background(SyncRole::Background);
  ASSERT_TRUE(background.locked());

  auto const start = Clock::now();
  auto first_pass = std::async(std::launch::async, [&] { return serve(server.port()); });
  while (!link().serving(id) && Clock::now() - start < 10s) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(link().serving(id));
  auto second_hello = std::async(
      std::launch::async, [&] { return second.tls(link().tcp_port(), hello(second_id, 0)).reply; });
  // The second phone gets no answer within 1500 ms while the first pass lasts. Releasing the lock
  // then lets that pass finish.
  EXPECT_EQ(second_hello.wait_for(1500ms), std::future_status::timeout)
      << "answered during the pass";
  background.release();

  expect_complete_pass(first_pass.get(), 1);
  std::string const second_reply = second_hello.get();
  std::string const all = log();
  // The log order confirms it: the last device_hello comes after device_pass_finished.
  EXPECT_GT(all.rfind(said("device_hello")), all.find(said("device_pass_finished")))
      << "the second phone is heard after the pass";
  std::vector<std::string> const lines = lines_of(second_reply);
  ASSERT_EQ(lines.size(), 2u) << second_reply;
  EXPECT_EQ(lines[0].rfind(R"({"type":"items",)", 0), 0u);
  // The second phone's hello offers no serving port, so it gets the items line followed by idle.
  EXPECT_EQ(lines[1], R"({"type":"idle"})");
}

TEST_F(PhonePass, AnEmptiedPhoneFolderDeletesNothingOnThePc) {
  // Both ways: the pairs are remembered, and a phone folder found empty looks like one that the
  // phone did not offer this time, whichever side of the item it is and however deep the walk.
  struct Case {
    char const* name;
    bool phone_is_source;
    KVO_Core::SyncItemType type;
  };
  for (Case const& c : {Case{"tree", true, KVO_Core::SyncItemType::Tree},
                        Case{"level", false, KVO_Core::SyncItemType::Directory}}) {
    SCOPED_TRACE(c.name);
    // In the tree case the phone holds the files. In the level case the PC does, and the item runs
    // from the PC to the phone.
    if (c.phone_is_source)
      phone_files(c.name, {"a.jpg", "b.jpg"});
    else
      for (char const* file : {"a.jpg", "b.jpg"})
        test_support::write_file(pc_root() / c.name / file, std::string(c.name) + "/" + file);
    KVO_Core::SyncItem item = from_phone(c.name, !c.phone_is_source);
    item.type = c.type;
    item.flags.twoWaySync = true;
    Config::instance()->add(item, false);
  }
  // The first pass copies both ways and records the pairs. Both sides must then hold b.jpg for the
  // second pass to mean anything.
  expect_complete_pass(serve(server.port()), 2);
  for (char const* name : {"tree", "level"})
    ASSERT_TRUE(fs::exists(phone_root() / name / "b.jpg") && fs::exists(pc_root() / name / "b.jpg"))
        << name << log();

  for (char const* name : {"tree", "level"}) {
    fs::remove(phone_root() / name / "a.jpg");
    fs::remove(phone_root() / name / "b.jpg");
  }
  std::string const reply = serve(server.port());
  // Each emptied phone folder yields at least one error, one per item, instead of deleting the
  // PC's copies, which the loop below checks unchanged.
  EXPECT_GE(errors_of(reply), 2) << reply << log();
  for (char const* name : {"tree", "level"})
    for (char const* file : {"a.jpg", "b.jpg"})
      EXPECT_EQ(test_support::read_file(pc_root() / name / file), std::string(name) + "/" + file);
}

TEST_F(PhonePass, ConcurrencyCopiesIntoAPhoneFolderListedWhileTheyRunAreVerifiedByItsServer) {
  std::map<std::string, std::string> const files{
      {"x", "abcdef"}, {"y", "second file"}, {"z", std::string(200000, 'z')}};
  for (auto const& [name, content] : files)
    test_support::write_file(pc_root() / "p" / name, content);
  Config::instance()->add(both_ways_level("p"), false);

  std::string const reply = serve(server.port());
  expect_complete_pass(reply, 1);
  for (auto const& [name, content] : files)
    EXPECT_EQ(test_support::read_file(phone_root() / "p" / name), content) << name;
  // No verification mismatch may be logged, and no staging file may be left behind.
  EXPECT_EQ(log().find(said("copy_verification_differs")), std::string::npos) << log();
  EXPECT_FALSE(staging_left("p"));
  expect_pass_over();
}

TEST_F(PhonePass, ConcurrencyACopyWhoseSizeTheServerDeniesIsStillAnError) {
  // The server's stat answers one byte too many: every upload's check fails.
  server.set_shim_mode("bigstat");
  test_support::write_file(pc_root() / "p/x", "abcdef");
  Config::instance()->add(both_ways_level("p"), false);

  // The pass goes through the shim's port, not the server's, so the altered stat answers are the
  // ones seen.
  std::string const reply = serve(server.shim_port());
  // The pass completes, but counts the failed check as one error.
  EXPECT_EQ(lines_of(reply).back(), done_line(true, 1)) << reply << log();
  EXPECT_NE(log().find(said("copy_verification_differs")), std::string::npos) << log();
  EXPECT_FALSE(fs::exists(phone_root() / "p/x"))
      << "a copy that failed its check never takes the name";
  EXPECT_FALSE(staging_left("p"));
  expect_pass_over();
}

}  // namespace
