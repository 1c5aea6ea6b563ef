// Passes over an S3 tree that nothing changed: each file's own time comes from what this process
// last read or wrote of the object while the listing shows the very same object, so no HEAD is
// sent for it. An object another client rewrote meanwhile is looked at again and synced.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/CloudStore.h"
#include "core/cloud/s3/S3Store.h"
#include "core/config/Config.h"
#include "engine_fixture.h"
#include "support/s3_server.h"
#include "utilities/Codecs.h"

namespace {

using namespace KVO_Core;
using namespace engine_test;
using namespace std::chrono_literals;

// One way of keeping a local folder and a folder of the bucket in step.
struct TimesCase {
  char const* name;
  bool up;  // the local folder is the source; else the bucket's folder is
  bool two_way;
};

TimesCase const TIMES_CASES[] = {
    {"two-way-up", true, true},
    {"one-way-up", true, false},
    {"two-way-down", false, true},
    {"one-way-down", false, false},
};

char const* const TIMES_FILES[] = {"a.txt", "sub/b.txt", "sub/c.txt"};

class S3ListedTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << server_.problem();
    bucket_ = server_.new_bucket();
    account_.set_name("times_s3");
    account_.kind = SshAccount::S3;
    account_.url = server_.endpoint();
    account_.region = server_.region();
    account_.set_user(server_.access_key());
    account_.set_password(server_.secret_key());
    Config::instance()->add(account_, true);
  }

  void TearDown() override {
    auto const all = Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == account_.name()) {
        Config::instance()->remove_ssh_account(i);
        break;
      }
  }

  std::string folder(TimesCase const& c) const { return "/" + bucket_ + "/" + c.name; }

  // Writes the object as another client would: with the time as its metadata, or, without
  // `seconds`, as a tool that sets none.
  void put_object(std::string const& key, std::string const& content,
                  std::optional<std::time_t> seconds = std::nullopt) {
    if (!seconds) {
      server_.put_object(bucket_, key, content);
      return;
    }
    fs::path const file = dir_ / "scratch";
    test_support::write_file(file, content);
    fs::last_write_time(file, Utilities::file_time::to_file_time(*seconds));
    // A store of its own: what the pass's store knows is not taught by another client's upload.
    s3::S3Store const other_client;
    ASSERT_EQ(other_client.upload(file, account_, bucket_ + "/" + key), CopyResult::Done);
  }

  // Runs the case's item once, which must copy `copies` files without an error, and gives the
  // HEAD requests the pass sent for the case's files.
  std::vector<std::string> run(TimesCase const& c, std::uint64_t copies) {
    SyncFlags flags;
    flags.twoWaySync = c.two_way;
    std::wstring const local = w(dir_ / c.name);
    std::wstring const remote =
        Utilities::util::string_to_wstring(account_.name() + ":" + folder(c));
    SyncItem const item(Utilities::util::string_to_wstring(c.name), SyncItemType::Tree,
                        c.up ? local : remote, c.up ? remote : local, L"", Exclusions{}, flags, {});
    fs::create_directories(dir_ / c.name);
    heads(c);
    run_counted(item, dir_ / "state" / (std::string(c.name) + ".tsv"), copies);
    return heads(c);
  }

  // The HEAD requests for the case's files since the last call. The server logs a request after
  // answering it: a look at a marker, sent after them, must show in the log first.
  std::vector<std::string> heads(TimesCase const& c) {
    std::string const marker = "marker-" + std::to_string(++markers_);
    cloud_store::stat(account_, folder(c) + "/" + marker);
    std::vector<std::string> lines;
    for (int i = 0; i < 500; ++i) {
      lines.clear();
      std::istringstream in(server_.log(bucket_));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      if (std::any_of(lines.begin(), lines.end(),
                      [&](std::string const& line) { return line.find(marker) != line.npos; }))
        break;
      std::this_thread::sleep_for(20ms);
    }
    std::vector<std::string> found;
    std::string const prefix = "HEAD /" + bucket_ + "/" + c.name + "/";
    for (std::size_t i = seen_; i < lines.size(); ++i)
      if (lines[i].starts_with(prefix) && lines[i].find(".txt ") != std::string::npos)
        found.push_back(Utilities::percent::decoded(lines[i]));
    seen_ = lines.size();
    return found;
  }

  static std::string joined(std::vector<std::string> const& lines) {
    std::string all;
    for (std::string const& line : lines) all += line + "\n";
    return all;
  }

  Running running_;
  test_support::TempDir dir_;
  test_support::S3Server const& server_ = test_support::S3Server::shared();
  std::string bucket_;
  SshAccount account_;
  int markers_ = 0;
  std::size_t seen_ = 0;
};

// The first pass copies; the second and third send no HEAD for an object they did not change,
// whether the process learnt its time by its own upload, its download or a look.
TEST_F(S3ListedTimes, PassesOverAnUnchangedTreeSendNoHead) {
  for (TimesCase const& c : TIMES_CASES) {
    for (char const* file : TIMES_FILES) {
      if (c.up)
        put(dir_ / c.name / file, std::string("local ") + file, 0);
      else
        put_object(std::string(c.name) + "/" + file, std::string("remote ") + file);
    }
    // Objects of an earlier second: a write in the second of a look would show the same
    // LastModified as the object the look saw.
    std::this_thread::sleep_for(1100ms);
    run(c, std::size(TIMES_FILES));
    for (int pass = 2; pass <= 3; ++pass) {
      std::vector<std::string> const sent = run(c, 0);
      EXPECT_TRUE(sent.empty()) << c.name << ", pass " << pass << ":\n" << joined(sent);
    }
  }
}

// Objects another client rewrote between passes, each with the size it had: new content without
// a time of its own, the same content with a new time, and new content with a new time. Each is
// looked at again and brought down, with its content and time; a later pass sends no HEAD again.
TEST_F(S3ListedTimes, AnObjectRewrittenByAnotherClientIsSeenAsChanged) {
  TimesCase const c{"rewritten", true, true};
  for (char const* file : TIMES_FILES) put(dir_ / c.name / file, std::string("local ") + file, 0);
  run(c, std::size(TIMES_FILES));
  EXPECT_TRUE(run(c, 0).empty());
  // A rewrite in a later second than the upload and the pass's listing.
  std::this_thread::sleep_for(1100ms);
  std::time_t const later = std::time(nullptr) + 3600;
  put_object("rewritten/a.txt", "LOCAL a.txt");
  put_object("rewritten/sub/b.txt", "local sub/b.txt", later);
  put_object("rewritten/sub/c.txt", "LOCAL sub/c.txt", later);
  std::vector<std::string> const sent = run(c, std::size(TIMES_FILES));
  EXPECT_EQ(sent.size(), std::size(TIMES_FILES)) << joined(sent);
  EXPECT_EQ(test_support::read_file(dir_ / c.name / "a.txt"), "LOCAL a.txt");
  EXPECT_EQ(test_support::read_file(dir_ / c.name / "sub/b.txt"), "local sub/b.txt");
  EXPECT_EQ(test_support::read_file(dir_ / c.name / "sub/c.txt"), "LOCAL sub/c.txt");
  for (char const* file : {"sub/b.txt", "sub/c.txt"})
    EXPECT_EQ(Utilities::file_time::to_time_t(fs::last_write_time(dir_ / c.name / file)), later)
        << file;
  std::this_thread::sleep_for(1100ms);
  run(c, 0);
  std::vector<std::string> const after = run(c, 0);
  EXPECT_TRUE(after.empty()) << joined(after);
}

}  // namespace
