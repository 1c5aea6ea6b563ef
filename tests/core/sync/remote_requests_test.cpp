// The requests an item run sends to a real loopback store for each new file it copies, up and
// down: a request counts for a file when the path or listing prefix it names holds the file's
// name.
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud/CloudStore.h"
#include "core/config/Config.h"
#include "core/run/SyncReport.h"
#include "core/sync/ItemRun.h"
#include "engine_fixture.h"
#include "support/s3_server.h"
#include "support/webdav_server.h"
#include "utilities/Codecs.h"

namespace {

using namespace KVO_Core;
using namespace engine_test;

// One store on loopback, an account of the configuration on it and the requests it logged.
class LoopbackStore {
 public:
  virtual ~LoopbackStore() {
    auto const all = Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == account.name()) {
        Config::instance()->remove_ssh_account(i);
        break;
      }
  }
  // Empty when the store serves.
  virtual std::string problem() const = 0;
  // The account's path of the test's folder, without the account name.
  virtual std::string folder() const = 0;
  // Puts a file below the test's folder behind the engine's back.
  virtual void put(std::string const& relative, std::string const& content) = 0;
  // Every request so far, one "METHOD target" line each, the target percent-decoded.
  virtual std::vector<std::string> logged() const = 0;

  std::wstring root() const { return Utilities::util::string_to_wstring(name_ + ":" + folder()); }

  // The requests sent since the last call. A request the server logs only after answering is
  // waited for: a look at a marker path, sent after them, must show in the log first.
  std::vector<std::string> new_requests() {
    std::string const marker = "marker-" + std::to_string(++markers_);
    cloud_store::stat(account, folder() + "/" + marker);
    std::vector<std::string> lines = logged();
    for (int i = 0; i < 500 && !mentions(lines, marker); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      lines = logged();
    }
    std::vector<std::string> fresh;
    for (std::size_t i = seen_; i < lines.size(); ++i)
      if (lines[i].find(marker) == std::string::npos) fresh.push_back(lines[i]);
    seen_ = lines.size();
    return fresh;
  }

  SshAccount account;

 protected:
  explicit LoopbackStore(std::string name) : name_(std::move(name)) { account.set_name(name_); }
  void add_account() { Config::instance()->add(account, true); }

 private:
  static bool mentions(std::vector<std::string> const& lines, std::string const& text) {
    for (std::string const& line : lines)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::string name_;
  int markers_ = 0;
  std::size_t seen_ = 0;
};

class S3Store : public LoopbackStore {
 public:
  S3Store() : LoopbackStore("requests_s3") {
    if (!server_.started()) return;
    bucket_ = server_.new_bucket();
    account.kind = SshAccount::S3;
    account.url = server_.endpoint();
    account.region = server_.region();
    account.set_user(server_.access_key());
    account.set_password(server_.secret_key());
    add_account();
  }
  std::string problem() const override { return server_.problem(); }
  std::string folder() const override { return "/" + bucket_ + "/t"; }
  void put(std::string const& relative, std::string const& content) override {
    server_.put_object(bucket_, "t/" + relative, content);
  }
  std::vector<std::string> logged() const override {
    std::vector<std::string> lines;
    std::istringstream in(server_.log(bucket_));
    for (std::string line; std::getline(in, line);)
      lines.push_back(Utilities::percent::decoded(line.substr(0, line.rfind(' '))));
    return lines;
  }

 private:
  test_support::S3Server const& server_ = test_support::S3Server::shared();
  std::string bucket_;
};

class WebdavStore : public LoopbackStore {
 public:
  WebdavStore() : LoopbackStore("requests_dav") {
    if (!server_.started()) return;
    fs::create_directories(server_.root() / "t");
    server_.adopt();
    account.set_user(test_support::WebdavServer::user());
    account.set_password(test_support::WebdavServer::password());
    account.url = server_.url();
    add_account();
  }
  std::string problem() const override {
    return server_.started() ? "" : "the loopback Apache did not start";
  }
  std::string folder() const override { return "/t"; }
  void put(std::string const& relative, std::string const& content) override {
    test_support::write_file(server_.root() / "t" / relative, content);
    server_.adopt();
  }
  // Lines as Apache's "%h %u \"%r\" %>s %b" gives them.
  std::vector<std::string> logged() const override {
    std::vector<std::string> lines;
    std::istringstream in(test_support::read_file(dir_.path() / "server" / "access.log"));
    for (std::string line; std::getline(in, line);) {
      std::size_t const start = line.find('"') + 1;
      std::size_t const end = line.rfind(" HTTP/");
      lines.push_back(Utilities::percent::decoded(line.substr(start, end - start)));
    }
    return lines;
  }

 private:
  test_support::TempDir dir_;
  test_support::WebdavServer server_{dir_.path() / "server"};
};

// One way of copying new files between a local folder and the store's.
struct RequestCase {
  char const* name;
  bool up;  // the local folder is the source; else the store's folder is
  bool two_way;
  bool deletions;
  bool generations;
  // The most requests that may name one new file, on S3 and on WebDAV.
  std::size_t s3;
  std::size_t webdav;
};

// Up: a file whose folder no listing showed costs one look before its PUT. An upload to a
// store that keeps the time it is sent needs no look after it; one to a server that sets its
// own time does, for the time the item's state keeps. A two-way item looks again right before
// its upload, so that a file another client put there meanwhile is not replaced. Down: the GET
// alone, which brings the time.
RequestCase const REQUEST_CASES[] = {
    {"one-way", true, false, false, false, 2, 2},
    {"one-way-deletions", true, false, true, false, 1, 2},
    {"one-way-generations", true, false, false, true, 2, 2},
    {"two-way-up", true, true, false, false, 2, 3},
    {"from-store", false, false, false, false, 1, 1},
    {"from-store-deletions", false, false, true, false, 1, 1},
    {"two-way-down", false, true, false, false, 1, 1},
};

class RequestsPerFile : public ::testing::TestWithParam<char const*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "s3")
      store_ = std::make_unique<S3Store>();
    else
      store_ = std::make_unique<WebdavStore>();
    ASSERT_EQ(store_->problem(), "");
  }

  std::size_t limit(RequestCase const& c) const {
    return std::string(GetParam()) == "s3" ? c.s3 : c.webdav;
  }

  // A new file on the side the case copies from; each of its own size, so that no file is
  // taken for another one renamed.
  void add(RequestCase const& c, std::string const& relative) {
    std::string const content(10 + sizes_++, 'x');
    if (c.up)
      test_support::write_file(dir_ / c.name / relative, content);
    else
      store_->put(std::string(c.name) + "/" + relative, content);
  }

  // Runs the case's item once, which must copy the files and nothing else without an error, and
  // holds the requests that named each file to the case's limit.
  void run(RequestCase const& c, std::vector<std::string> const& files) {
    SyncFlags flags;
    flags.twoWaySync = c.two_way;
    flags.syncDeletions = c.deletions;
    flags.fatherSonPrinciple = c.generations;
    std::wstring const local = w(dir_ / c.name);
    std::wstring const remote = store_->root() + L"/" + Utilities::util::string_to_wstring(c.name);
    SyncItem const item(Utilities::util::string_to_wstring(c.name), SyncItemType::Tree,
                        c.up ? local : remote, c.up ? remote : local, L"", Exclusions{}, flags, {});
    fs::create_directories(dir_ / c.name);
    store_->new_requests();
    run_counted(item, dir_ / "state" / (std::string(c.name) + ".tsv"), files.size());
    std::vector<std::string> const requests = store_->new_requests();
    std::string all;
    for (std::string const& request : requests) all += request + "\n";
    for (std::string const& file : files) {
      std::string const name = fs::path(file).filename().string();
      std::size_t naming = 0;
      for (std::string const& request : requests)
        if (request.find(name) != std::string::npos) ++naming;
      EXPECT_LE(naming, limit(c)) << c.name << ": " << name << "\n" << all;
      std::string const relative = std::string(c.name) + "/" + file;
      bool const copied =
          c.up ? cloud_store::stat(store_->account, store_->folder() + "/" + relative).has_value()
               : fs::exists(dir_ / relative);
      EXPECT_TRUE(copied) << relative;
    }
  }

  Running running_;
  test_support::TempDir dir_;
  std::unique_ptr<LoopbackStore> store_;
  std::size_t sizes_ = 0;
};

// A first pass into a new folder, then a pass with a new file in that folder and one in a new
// folder. A pass after them copies nothing: what the item remembered of the copies without a
// look at them is what a look gives.
TEST_P(RequestsPerFile, ANewFileCostsTheRequestsItsCopyNeeds) {
  for (RequestCase const& c : REQUEST_CASES) {
    add(c, "old/a-0.txt");
    run(c, {"old/a-0.txt"});
    add(c, "old/b-1.txt");
    add(c, "fresh/c-2.txt");
    run(c, {"old/b-1.txt", "fresh/c-2.txt"});
    run(c, {});
  }
}

// A store may keep a file's time only from 1970 on (S3 keeps it as metadata that must begin
// with a digit): an older file is looked at after its upload, and a pass after it copies nothing
// back.
TEST_P(RequestsPerFile, AnUploadedFileFromBefore1970IsNotTakenForChanged) {
  RequestCase const c{"two-way-old", true, true, false, false, 3, 3};
  add(c, "old/a-0.txt");
  fs::last_write_time(dir_ / c.name / "old/a-0.txt", Utilities::file_time::to_file_time(-86400));
  run(c, {"old/a-0.txt"});
  run(c, {});
}

INSTANTIATE_TEST_SUITE_P(Stores, RequestsPerFile, ::testing::Values("s3", "webdav"),
                         [](auto const& info) { return std::string(info.param); });

}  // namespace
