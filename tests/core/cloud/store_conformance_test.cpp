// The web-store contract, row by row, for every store through the WebStore that the dispatch
// picks for its account: WebDAV on a loopback Apache, S3 on the run's moto server, and Google
// Drive, OneDrive and Dropbox on their loopback stand-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/cloud/CloudStore.h"
#include "core/cloud/WebStore.h"
#include "core/cloud/dropbox/DropboxArgs.h"
#include "core/cloud/onedrive/GraphAddress.h"
#include "core/config/Config.h"
#include "core/run/RemoteFailure.h"
#include "core/run/RunContext.h"
#include "drive_fixture.h"
#include "support/fake_cloud.h"
#include "support/fake_store.h"
#include "support/s3_server.h"
#include "support/temp_dir.h"
#include "support/webdav_server.h"
#include "test_endpoints.h"
#include "utilities/FileTime.h"

namespace {

namespace fs = std::filesystem;
using namespace KVO_Core;
using Tree = boost::property_tree::ptree;
using Utilities::FilesystemUtil::FileInfoResult;

// Tests that must go past a store's transfer buffers use this unit; for example, the stop test
// takes at least 4 MiB.
constexpr std::size_t MiB = 1024 * 1024;
// The S3 part size of these tests (the store's own is 16 MiB); the test server takes parts down
// to this size.
constexpr std::size_t S3_PART = MiB;

// read_json throws on text that is not JSON, so a garbled answer from a fake server's control call
// fails the test with an exception instead of counting as zero requests.
Tree parsed(std::string const& json) {
  Tree tree;
  std::istringstream stream(json);
  boost::property_tree::read_json(stream, tree);
  return tree;
}

// The reason of the RemoteFailure that `call` throws; 0 when it throws none.
template <typename Call>
int reason_of_call(Call&& call) {
  // Only RemoteFailure is caught; any other exception leaves the test. Returning 0 after a clean
  // call lets a test tell "no failure" apart from every reason a store gives.
  try {
    call();
  } catch (RemoteFailure const& e) {
    return e.reason;
  }
  return 0;
}

// One store's loopback server, seen alike whichever it is.
class Server {
 public:
  // Fixtures hold a Server through unique_ptr<Server>, so destroying a derived server needs the
  // virtual destructor.
  virtual ~Server() = default;
  // Empty when the server is up.
  virtual std::string problem() const = 0;
  // SetUp reads the login once into account_; the tests then pass that copy to every store call.
  virtual SshAccount account() const = 0;
  // The name the dispatch's store gives itself.
  virtual std::wstring kind_name() const = 0;
  // The folder the test works in: the root, or the test's bucket.
  virtual std::string top() const { return ""; }
  // Where an upload or download is cut into pieces; past the transfer buffers for a store that
  // sends every file in one request.
  virtual std::size_t piece() const { return MiB; }
  // Whether the store keeps the time that an upload gives a file.
  virtual bool keeps_times() const { return true; }
  // For a login of OAuth tokens: refuses the next listing request with 401, and counts the
  // listing and token requests so far. Other stores give the refused login's reason instead.
  virtual bool oauth() const { return true; }
  // These defaults serve stores without OAuth. The refresh test returns before it calls any of the
  // first three when oauth() is false.
  virtual void refuse_listing_once() const {}
  virtual std::size_t listing_requests() const { return 0; }
  virtual std::size_t token_requests() const { return 0; }
  virtual SshAccount wrong_login() const { return account(); }
  virtual int refused_login_reason() const { return 0; }
};

class Webdav : public Server {
 public:
  // The Apache server is started in the fixture's temp directory; problem() reports when it did
  // not come up.
  explicit Webdav(fs::path const& dir) : server_(dir) {}
  std::string problem() const override {
    return server_.started() ? "" : "the loopback Apache did not start";
  }
  // The share sits under the server's "dav" path; the user and password are the ones the test
  // server is set up with.
  SshAccount account() const override {
    SshAccount a;
    a.set_name("conformance-dav");
    a.set_user(test_support::WebdavServer::user());
    a.set_password(test_support::WebdavServer::password());
    a.url = server_.url("dav");
    return a;
  }
  std::wstring kind_name() const override { return L"WebDAV"; }
  // Apache keeps no time that a client sends.
  bool keeps_times() const override { return false; }
  bool oauth() const override { return false; }
  SshAccount wrong_login() const override {
    SshAccount a = account();
    a.set_password("not the password");
    return a;
  }
  // A wrong password is refused with an authentication failure, which the refresh test expects as
  // the listing's reason.
  int refused_login_reason() const override { return FileInfoResult::authentication_failed; }

 private:
  test_support::WebdavServer server_;
};

class S3 : public Server {
 public:
  // All tests share one S3 server, and each fixture gets its own new bucket, so objects from one
  // test never show in another. The bucket is made only when the server is up; otherwise SetUp
  // stops on problem() before bucket_ is used.
  S3() : server_(test_support::S3Server::shared()) {
    if (server_.started()) bucket_ = server_.new_bucket();
  }
  std::string problem() const override { return server_.started() ? "" : server_.problem(); }
  SshAccount account() const override { return with_secret(server_.secret_key()); }
  std::wstring kind_name() const override { return L"S3"; }
  std::string top() const override { return bucket_; }
  std::size_t piece() const override { return S3_PART; }
  bool oauth() const override { return false; }
  // Appending one character to the real secret makes every signature wrong while the access key
  // still names a known user.
  SshAccount wrong_login() const override { return with_secret(server_.secret_key() + "x"); }
  // The signature does not match: S3 answers 403 with SignatureDoesNotMatch, a refused login.
  int refused_login_reason() const override { return FileInfoResult::authentication_failed; }

 private:
  // The URL carries no bucket. The bucket is the first path segment that at() puts on every path,
  // so at("f") becomes "<bucket>/f".
  SshAccount with_secret(std::string const& secret) const {
    SshAccount a;
    a.set_name("conformance-s3");
    a.kind = SshAccount::S3;
    a.url = server_.endpoint() + "/";
    a.region = server_.region();
    a.set_user(server_.access_key());
    a.set_password(secret);
    return a;
  }

  // A reference to the shared server, which outlives every fixture.
  test_support::S3Server& server_;
  std::string bucket_;
  // For the fixture's lifetime the store's part size is S3_PART, so a file of piece() + 1 bytes, 1
  // MiB + 1, goes up as a multipart upload of two parts.
  test_support::ScopedEnv part_size_{"PELLI_TEST_S3_PART_SIZE", std::to_string(S3_PART).c_str()};
};

class Drive : public Server {
 public:
  explicit Drive(fs::path const& dir) : cloud_(dir) {}
  std::string problem() const override {
    // The OAuth token endpoints must be redirected to the fake's base address. If they are not,
    // the test is stopped before any request can leave the loopback.
    if (!cloud_.started()) return "the fake Drive did not start";
    return cloud_test::endpoints_at(cloud_.base()) ? "" : "the token endpoints stay where they are";
  }
  SshAccount account() const override {
    SshAccount a;
    a.set_name("conformance-drive");
    // The refresh token goes in the password field; no user is set.
    a.set_password("refresh-1");
    a.kind = SshAccount::GoogleDrive;
    a.url = cloud_.base();
    return a;
  }
  std::wstring kind_name() const override { return L"Google Drive"; }
  // The fake Drive is told through its control "config" call to refuse exactly one GET whose path
  // starts with the file-listing query.
  void refuse_listing_once() const override {
    cloud_.control("config", R"({"refuse": [{"method": "GET", "path": "/drive/v3/files?",
                               "times": 1}]})");
  }
  std::size_t listing_requests() const override {
    std::size_t n = 0;
    // The fake reports every request it has taken in its "state" JSON. get<std::string> throws if
    // a request lacks "method" or "path".
    Tree const state = parsed(cloud_.control("state"));
    for (auto const& [key, request] : state.get_child("requests"))
      if (request.get<std::string>("method") == "GET" &&
          request.get<std::string>("path").starts_with("/drive/v3/files?"))
        ++n;
    return n;
  }
  std::size_t token_requests() const override {
    // Each entry of "token_requests" is one token exchange, so the count is the array's size.
    return parsed(cloud_.control("state")).get_child("token_requests").size();
  }

 private:
  test_support::FakeCloud cloud_;
};

// OneDrive or Dropbox on tests/support/fake_store.sh.
class GraphOrBox : public Server {
 public:
  // Any store name other than "onedrive" makes this a Dropbox server.
  GraphOrBox(fs::path const& dir, std::string const& store)
      : server_(dir, store), onedrive_(store == "onedrive") {}
  std::string problem() const override {
    if (!server_.started()) return "the fake store did not start";
    return cloud_test::endpoints_at(server_.address()) ? ""
                                                       : "the token endpoints stay where they are";
  }
  SshAccount account() const override {
    SshAccount a;
    a.set_name(onedrive_ ? "conformance-onedrive" : "conformance-dropbox");
    a.set_password("refresh-token");
    a.kind = onedrive_ ? SshAccount::OneDrive : SshAccount::Dropbox;
    a.url = server_.address(onedrive_ ? "/v1.0" : "/2");
    return a;
  }
  std::wstring kind_name() const override { return onedrive_ ? L"OneDrive" : L"Dropbox"; }
  std::size_t piece() const override {
    // Each store's own piece size is used, so the boundary tests hit the real point where an
    // upload is split.
    return onedrive_ ? one_drive::PIECE_SIZE : dropbox::PIECE_SIZE;
  }
  void refuse_listing_once() const override {
    // For OneDrive this builds [{"method": "GET", "path": ":/children", "status": 401, "times":
    // 1}]; for Dropbox, a POST to "/files/list_folder".
    server_.set_faults(std::string(R"([{"method": ")") + listing_method() + R"(", "path": ")" +
                       listing_piece() + R"(", "status": 401, "times": 1}])");
  }
  std::size_t listing_requests() const override {
    std::size_t n = 0;
    for (std::string const& line : server_.requests()) {
      // Each logged line is one JSON request. A missing field defaults to "", which never matches,
      // and the path is matched as a substring, so query strings do not matter.
      Tree const request = parsed(line);
      if (request.get<std::string>("method", "") == listing_method() &&
          request.get<std::string>("path", "").find(listing_piece()) != std::string::npos)
        ++n;
    }
    return n;
  }
  std::size_t token_requests() const override {
    std::size_t n = 0;
    for (std::string const& line : server_.requests())
      if (line.find("/token\"") != std::string::npos) ++n;
    return n;
  }

 private:
  // Listing is a GET of a folder's children on OneDrive and a POST of list_folder on Dropbox.
  char const* listing_method() const { return onedrive_ ? "GET" : "POST"; }
  char const* listing_piece() const { return onedrive_ ? ":/children" : "/files/list_folder"; }

  test_support::FakeStore server_;
  bool onedrive_;
};

// Deterministic bytes of the given size, not all alike.
std::string bytes_of(std::size_t size) {
  // The seed depends only on the size (size * 7919 + 1), so a given size gives the same bytes in
  // every run and for every store. Each 32-bit draw is cut to one char.
  std::mt19937 generator(static_cast<unsigned>(size) * 7919u + 1u);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

std::int64_t mtime_of(fs::path const& file) {
  // Whole seconds, the unit in which entries report mtime, so downloaded times compare directly.
  return Utilities::file_time::to_time_t(fs::last_write_time(file));
}

class StoreConformance : public ::testing::TestWithParam<std::string> {
 protected:
  // Unloading in both constructor and destructor means that each test starts without a loaded
  // config and leaves none behind.
  StoreConformance() { Config::unload(); }
  ~StoreConformance() override { Config::unload(); }

  void SetUp() override {
    std::string const kind = GetParam();
    // Every parameter other than webdav, s3 and drive goes to GraphOrBox, which picks OneDrive or
    // Dropbox by name.
    if (kind == "webdav")
      server_ = std::make_unique<Webdav>(dir_.path() / "server");
    else if (kind == "s3")
      server_ = std::make_unique<S3>();
    else if (kind == "drive")
      server_ = std::make_unique<Drive>(dir_.path());
    else
      server_ = std::make_unique<GraphOrBox>(dir_.path() / "server", kind);
    std::string const problem = server_->problem();
    // An ASSERT in SetUp skips the test body, so no test runs against a server that is not up.
    ASSERT_TRUE(problem.empty()) << problem;
    account_ = server_->account();
    fs::create_directories(local_);
    // Checks that the dispatch picks the expected store for the account's kind before any contract
    // row is tried.
    EXPECT_EQ(store().kind_name(), server_->kind_name());
  }

  // The store is looked up afresh for each call from account_.
  WebStore const& store() const { return cloud_store::store_for(account_); }
  // A path below the test's folder.
  std::string at(std::string const& path) const { return server_->top() + "/" + path; }
  // Each call overwrites the file of that name and then sets its time, so a name can be reused
  // with new content and mtime.
  fs::path local(std::string const& name, std::string const& content, std::int64_t mtime) const {
    fs::path const file = local_ / name;
    test_support::write_file(file, content);
    fs::last_write_time(file, Utilities::file_time::to_file_time(mtime));
    return file;
  }

  // Member order matters: dir_ is constructed first because home_, cache_ and local_ take their
  // paths from it, and running_ comes after the stop_ it refers to.
  test_support::TempDir dir_;
  // HOME and the XDG cache point into the temp directory, so cached tokens and settings stay
  // inside the test and go away with it.
  test_support::ScopedEnv home_{"HOME", dir_.path().c_str()};
  test_support::ScopedEnv cache_{"XDG_CACHE_HOME", (dir_.path() / "cache").c_str()};
  std::unique_ptr<Server> server_;
  SshAccount account_;
  fs::path const local_ = dir_.path() / "local";
  // Transfers run as in a pass that nobody stops.
  std::atomic<bool> stop_{false};
  // With the override in place, every transfer reads stop_. A test that sets it must clear it
  // before its next transfer.
  RunContext::StopOverride running_{stop_};
};

TEST_P(StoreConformance, AwkwardNamesGoThroughEveryOperation) {
  // Names with a space, '#', percent escapes, '+', '=', shell punctuation, a two-byte and a
  // four-byte UTF-8 character.
  std::string const names[] = {"a b",        "x#y",         "per%25cent%",           "a+b=c",
                               "tilde~!'()", "caf\xC3\xA9", "smile \xF0\x9F\x98\x80"};
  std::string const folder = at("\xC3\xA9t\xC3\xA9 #1");
  store().make_directory(account_, folder);
  // Making a folder that already exists must not throw.
  store().make_directory(account_, folder);  // already there
  std::optional<webdav::Entry> const made = store().stat(account_, folder);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->is_dir);

  // The time goes up by one for each name, so a store that kept a stale time would fail the
  // equality.
  std::int64_t mtime = 1600000000;
  for (std::string const& name : names) {
    SCOPED_TRACE(name);
    fs::path const file = local("up", "content of " + name, ++mtime);
    ASSERT_EQ(store().upload(file, account_, folder + "/" + name), CopyResult::Done);
    std::optional<webdav::Entry> const entry = store().stat(account_, folder + "/" + name);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, name);
    EXPECT_FALSE(entry->is_dir);
    EXPECT_EQ(entry->size, ("content of " + name).size());
    if (server_->keeps_times()) {
      EXPECT_EQ(entry->mtime, mtime);
    }
    fs::path const back = local_ / "back";
    ASSERT_EQ(store().download(account_, folder + "/" + name, back), CopyResult::Done);
    EXPECT_EQ(test_support::read_file(back), "content of " + name);
    // Even stores that do not keep uploaded times must give the downloaded file the time that stat
    // reports.
    EXPECT_EQ(mtime_of(back), entry->mtime);
  }
  // Both lists are sorted before comparing, so listing order is not part of the contract.
  std::vector<webdav::Entry> listed = store().list(account_, folder);
  std::vector<std::string> listed_names;
  for (webdav::Entry const& entry : listed) {
    EXPECT_FALSE(entry.is_dir) << entry.name;
    EXPECT_EQ(entry.size, ("content of " + entry.name).size()) << entry.name;
    listed_names.push_back(entry.name);
  }
  std::vector<std::string> expected(std::begin(names), std::end(names));
  std::sort(expected.begin(), expected.end());
  std::sort(listed_names.begin(), listed_names.end());
  EXPECT_EQ(listed_names, expected);

  // To a new name in another folder, then file and folder removed.
  std::string const moved = at("moved %#\xC3\xA9");
  // names[6] is the last name. The loop below removes indices 0 to 5, leaving out the file already
  // moved away.
  store().move(account_, folder + "/" + names[6], moved);
  EXPECT_FALSE(store().stat(account_, folder + "/" + names[6]));
  std::optional<webdav::Entry> const there = store().stat(account_, moved);
  ASSERT_TRUE(there);
  EXPECT_EQ(there->size, ("content of " + names[6]).size());
  store().remove(account_, moved);
  EXPECT_FALSE(store().stat(account_, moved));
  for (std::size_t i = 0; i + 1 < std::size(names); ++i)
    store().remove(account_, folder + "/" + names[i]);
  // The folder is removed only after all its files are gone.
  store().remove(account_, folder);
  EXPECT_FALSE(store().stat(account_, folder));
}

TEST_P(StoreConformance, AMissingPathIsNoneAndCannotBeFetched) {
  // Both a missing file and a file under a missing folder must give no entry rather than throw.
  EXPECT_FALSE(store().stat(account_, at("never there")));
  EXPECT_FALSE(store().stat(account_, at("no folder/never there")));
  // Any nonzero reason passes; the contract asks only that the download fails with a
  // RemoteFailure.
  EXPECT_NE(reason_of_call([&] { store().download(account_, at("never there"), local_ / "n"); }),
            0);
}

TEST_P(StoreConformance, AMoveNeverReplaces) {
  ASSERT_EQ(store().upload(local("old", "old content", 1600000000), account_, at("old")),
            CopyResult::Done);
  ASSERT_EQ(store().upload(local("new", "new content", 1600000001), account_, at("new")),
            CopyResult::Done);
  // A move onto an existing name must throw, and the loop below checks that both files keep their
  // content.
  EXPECT_NE(reason_of_call([&] { store().move(account_, at("new"), at("old")); }), 0);
  for (std::string const name : {"old", "new"}) {
    ASSERT_EQ(store().download(account_, at(name), local_ / ("back " + name)), CopyResult::Done);
    EXPECT_EQ(test_support::read_file(local_ / ("back " + name)), name + " content");
  }
}

// An upload takes its name only while what stands there is what the caller saw: the file it saw
// (by size and time), or nothing. Another client's file written since stays, whatever its size
// against a piece; the refusal names target_file_changed.
TEST_P(StoreConformance, AConditionalUploadReplacesOnlyWhatWasSeen) {
  // One small size and one just past a piece, so both the single-request and the pieced upload
  // must honour the condition.
  for (std::size_t const size : {std::size_t{5}, server_->piece() + 1}) {
    SCOPED_TRACE(size);
    std::string const name = "c" + std::to_string(size);
    std::string const ours = bytes_of(size);
    ASSERT_EQ(store().upload(local("seen", "seen text", 1600000000), account_, at(name)),
              CopyResult::Done);
    std::optional<webdav::Entry> const seen = store().stat(account_, at(name));
    ASSERT_TRUE(seen);
    // as_seen records the first file's 9 bytes and its time. The upload of "theirs" then puts 17
    // bytes and another time there, so as_seen no longer matches.
    UploadCondition const as_seen{UploadCondition::Standing::File, seen->size, seen->mtime};
    UploadCondition const free_name{UploadCondition::Standing::Nothing, 0, std::nullopt};
    fs::path const file = local("ours", ours, 1650000000);
    ASSERT_EQ(store().upload(local("theirs", "their longer text", 1600000500), account_, at(name)),
              CopyResult::Done);
    // Both stale conditions must be refused: the file seen has been replaced, and a name expected
    // to be free is taken.
    for (UploadCondition const& stale : {as_seen, free_name})
      EXPECT_EQ(reason_of_call([&] { store().upload(file, account_, at(name), stale); }),
                FileInfoResult::target_file_changed);
    ASSERT_EQ(store().download(account_, at(name), local_ / "back"), CopyResult::Done);
    EXPECT_EQ(test_support::read_file(local_ / "back"), "their longer text");

    std::optional<webdav::Entry> const now = store().stat(account_, at(name));
    ASSERT_TRUE(now);
    // A condition built from a fresh stat matches what stands there, so the upload goes through.
    EXPECT_EQ(store().upload(file, account_, at(name),
                             {UploadCondition::Standing::File, now->size, now->mtime}),
              CopyResult::Done);
    // Standing::Nothing on a name that has never been used is met, and the content must arrive
    // whole.
    EXPECT_EQ(store().upload(file, account_, at(name + " new"), free_name), CopyResult::Done);
    ASSERT_EQ(store().download(account_, at(name + " new"), local_ / "back new"), CopyResult::Done);
    EXPECT_TRUE(test_support::read_file(local_ / "back new") == ours);
  }
}

TEST_P(StoreConformance, AnEmptiedFolderIsRemoved) {
  store().make_directory(account_, at("gone"));
  ASSERT_EQ(store().upload(local("f", "x", 1600000000), account_, at("gone/f")), CopyResult::Done);
  store().remove(account_, at("gone/f"));
  // The folder's listing must be empty before it is removed; remove is never asked to take a
  // folder that still has files.
  EXPECT_TRUE(store().list(account_, at("gone")).empty());
  store().remove(account_, at("gone"));
  EXPECT_FALSE(store().stat(account_, at("gone")));
  // The parent's listing must not name the folder either, not only stat of its path.
  for (webdav::Entry const& entry : store().list(account_, server_->top()))
    EXPECT_NE(entry.name, "gone");
}

TEST_P(StoreConformance, SizesAtAPieceBoundaryArriveWholeBothWays) {
  // Sizes 0 and 1 test the smallest files; piece() + 1 forces exactly one byte into a second
  // piece.
  for (std::size_t const size : {std::size_t{0}, std::size_t{1}, server_->piece() + 1}) {
    SCOPED_TRACE(size);
    std::string const name = "f" + std::to_string(size);
    std::string const content = bytes_of(size);
    ASSERT_EQ(store().upload(local(name, content, 1650000000), account_, at(name)),
              CopyResult::Done);
    std::optional<webdav::Entry> const entry = store().stat(account_, at(name));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->size, size);
    if (server_->keeps_times()) {
      EXPECT_EQ(entry->mtime, 1650000000);
    }
    fs::path const back = local_ / ("back " + name);
    ASSERT_EQ(store().download(account_, at(name), back), CopyResult::Done);
    // The size is checked before the content, so a short or padded file shows up plainly.
    EXPECT_EQ(fs::file_size(back), size);
    EXPECT_TRUE(test_support::read_file(back) == content);
    EXPECT_EQ(mtime_of(back), entry->mtime);
  }
}

TEST_P(StoreConformance, AStopCancelsATransferWithoutAFailure) {
  // Past one piece and at least 4 MiB. With a 1 MiB piece, max(1 MiB + 1, 4 MiB) = 4 MiB, so a
  // stop after 64 KiB comes well before the end.
  std::size_t const size = std::max(server_->piece() + 1, 4 * MiB);
  fs::path const file = local("big", bytes_of(size), 1650000000);
  {
    // The sink is tied to stop_ with a 64 KiB limit and is installed as the run's progress sink
    // only for this block.
    drive_test::StopAfter sink(stop_, 64 * 1024);
    auto* const previous = RunContext::set_progress_sink(&sink);
    // The result starts as Failed, so if the call throws, the result check fails too.
    CopyResult result = CopyResult::Failed;
    // A cancelled transfer must return Cancelled, not throw a RemoteFailure.
    EXPECT_EQ(reason_of_call([&] { result = store().upload(file, account_, at("big")); }), 0);
    RunContext::set_progress_sink(previous);
    EXPECT_EQ(result, CopyResult::Cancelled);
  }
  // stop_ must be cleared, or the stat and the next upload would also see the stop.
  stop_ = false;
  // A cancelled upload must leave nothing at the target name.
  EXPECT_FALSE(store().stat(account_, at("big"))) << "a cut upload left a file";
  ASSERT_EQ(store().upload(file, account_, at("big")), CopyResult::Done);
  {
    drive_test::StopAfter sink(stop_, 64 * 1024);
    auto* const previous = RunContext::set_progress_sink(&sink);
    CopyResult result = CopyResult::Failed;
    EXPECT_EQ(reason_of_call([&] { result = store().download(account_, at("big"), local_ / "b"); }),
              0);
    RunContext::set_progress_sink(previous);
    EXPECT_EQ(result, CopyResult::Cancelled);
  }
  stop_ = false;
}

TEST_P(StoreConformance, ARefusedLoginIsAskedOnceMoreOnlyWithAFreshToken) {
  store().make_directory(account_, at("d"));
  ASSERT_EQ(store().upload(local("f", "x", 1600000000), account_, at("d/f")), CopyResult::Done);
  // Without OAuth there is no token to refresh, so a wrong login fails the listing at once with
  // the store's own reason.
  if (!server_->oauth()) {
    // Nothing to refresh: the refusal is the operation's failure.
    EXPECT_EQ(reason_of_call([&] { store().list(server_->wrong_login(), at("d")); }),
              server_->refused_login_reason());
    return;
  }
  // A token in the cache first, so that the refused one is a cached token; and the requests of
  // the listing when nothing is refused.
  ASSERT_TRUE(store().stat(account_, at("d/f")));
  // The listing requests of a plain list are counted first, since a store may need more than one
  // request for a folder.
  std::size_t listings = server_->listing_requests();
  ASSERT_EQ(store().list(account_, at("d")).size(), 1u);
  std::size_t const unrefused = server_->listing_requests() - listings;
  listings = server_->listing_requests();
  std::size_t const tokens = server_->token_requests();
  // Exactly one listing request is refused with 401.
  server_->refuse_listing_once();
  std::vector<webdav::Entry> const listed = store().list(account_, at("d"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "f");
  // The refusal must cost exactly one token exchange.
  EXPECT_EQ(server_->token_requests(), tokens + 1) << "one new token";
  // The refused request plus one complete retry of the listing, and no further attempts.
  EXPECT_EQ(server_->listing_requests() - listings, unrefused + 1) << "asked once more";
}

// Each instance is named by its store parameter, for example
// Stores/StoreConformance.AMoveNeverReplaces/s3.
INSTANTIATE_TEST_SUITE_P(Stores, StoreConformance,
                         ::testing::Values("webdav", "s3", "drive", "onedrive", "dropbox"),
                         [](auto const& info) { return info.param; });

}  // namespace
