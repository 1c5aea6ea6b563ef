// Every request of a Google Drive, OneDrive or Dropbox account that the store answers with 401
// drops the cached access token and is sent once more with a new one, whatever the operation;
// refused a second time, the operation fails with no further try.
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "../cloud/test_endpoints.h"
#include "core/cloud/dropbox/DropboxArgs.h"
#include "core/config/Config.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/SshFileInspector.h"
#include "core/run/RunContext.h"
#include "support/fake_cloud.h"
#include "support/fake_store.h"
#include "support/temp_dir.h"
#include "utilities/Util.h"

namespace remote_test {
namespace {

namespace fs = std::filesystem;
using namespace KVO_Core;
using Tree = boost::property_tree::ptree;

// read_json throws on malformed input, so a bad reply from a fake fails the test there.
Tree parsed(std::string const& json) {
  Tree tree;
  std::istringstream stream(json);
  boost::property_tree::read_json(stream, tree);
  return tree;
}

// The method, path and Authorization value of one request, as the fake logged them.
struct Logged {
  std::string method, path, auth;
};

// A loopback store of one kind, seen the same way whichever fake serves it.
class Store {
 public:
  // Drive and GraphOrBox give the test one view of the fakes.
  virtual ~Store() = default;
  virtual bool started() const = 0;
  // Where the token endpoint is, and the account's address.
  virtual std::string base() const = 0;
  virtual std::string url() const = 0;
  // A SshAccount kind value, for the account made in SetUp.
  virtual int kind() const = 0;
  // SetUp stores this as the account's password.
  virtual std::string refresh_token() const = 0;
  virtual void put(std::string const& path, std::string const& content) const = 0;
  // Returns "(missing)" when the store holds no such file.
  virtual std::string content(std::string const& path) const = 0;
  // The next `times` requests of the method whose path holds `piece` get 401.
  virtual void refuse(std::string const& method, std::string const& piece, int times) const = 0;
  // The store's requests in order, the token endpoint's left out.
  virtual std::vector<Logged> requests() const = 0;
  // How many times the token endpoint was called so far.
  virtual std::size_t token_requests() const = 0;
};

class Drive : public Store {
 public:
  explicit Drive(fs::path const& dir) : cloud_(dir) {}
  bool started() const override { return cloud_.started(); }
  std::string base() const override { return cloud_.base(); }
  // For Drive, the account's address is the same as the token endpoint's base.
  std::string url() const override { return cloud_.base(); }
  int kind() const override { return SshAccount::GoogleDrive; }
  std::string refresh_token() const override { return "refresh-1"; }
  void put(std::string const& path, std::string const& content) const override {
    // The JSON is built by joining strings, which works for the plain paths and contents used
    // here.
    cloud_.control("add", R"({"path": ")" + path + R"(", "content": ")" + content + R"("})");
  }
  std::string content(std::string const& path) const override {
    // The file is matched by its last path component among untrashed nodes. With no '/', rfind
    // gives npos, and npos + 1 is 0, so the whole path is used.
    std::string const name = path.substr(path.rfind('/') + 1);
    Tree const state = parsed(cloud_.control("state"));
    for (auto const& [key, node] : state.get_child("nodes"))
      if (node.get<std::string>("name") == name && node.get<std::string>("trashed") == "false")
        return node.get<std::string>("content");
    return "(missing)";
  }
  void refuse(std::string const& method, std::string const& piece, int times) const override {
    cloud_.control("config", R"({"refuse": [{"method": ")" + method + R"(", "path": ")" + piece +
                                 R"(", "times": )" + std::to_string(times) + "}]}");
  }
  std::vector<Logged> requests() const override {
    std::vector<Logged> out;
    Tree const state = parsed(cloud_.control("state"));
    for (auto const& [key, request] : state.get_child("requests")) {
      Logged logged{request.get<std::string>("method"), request.get<std::string>("path"),
                    request.get<std::string>("auth")};
      // Only the Drive fake logs token calls among its requests, so they are filtered out here by
      // path.
      if (!logged.path.ends_with("/token")) out.push_back(std::move(logged));
    }
    return out;
  }
  std::size_t token_requests() const override {
    // The number of children of the token_requests node.
    return parsed(cloud_.control("state")).get_child("token_requests").size();
  }

 private:
  test_support::FakeCloud cloud_;
};

class GraphOrBox : public Store {
 public:
  // FakeStore serves either OneDrive or Dropbox, by name. onedrive_ picks the kind and the API
  // prefix, /v1.0 or /2.
  GraphOrBox(fs::path const& dir, std::string const& store)
      : server_(dir, store), onedrive_(store == "onedrive") {}
  bool started() const override { return server_.started(); }
  std::string base() const override { return server_.address(); }
  std::string url() const override { return server_.address(onedrive_ ? "/v1.0" : "/2"); }
  int kind() const override { return onedrive_ ? SshAccount::OneDrive : SshAccount::Dropbox; }
  std::string refresh_token() const override { return "refresh-token"; }
  void put(std::string const& path, std::string const& content) const override {
    // The store mirrors a folder on disk, and substr(1) drops the leading '/'.
    test_support::write_file(server_.root() / path.substr(1), content);
  }
  std::string content(std::string const& path) const override {
    fs::path const file = server_.root() / path.substr(1);
    return fs::exists(file) ? test_support::read_file(file) : "(missing)";
  }
  void refuse(std::string const& method, std::string const& piece, int times) const override {
    server_.set_faults(R"([{"method": ")" + method + R"(", "path": ")" + piece +
                       R"(", "status": 401, "times": )" + std::to_string(times) + "}]");
  }
  std::vector<Logged> requests() const override {
    std::vector<Logged> out;
    for (std::string const& line : server_.requests()) {
      Tree const request = parsed(line);
      // A field that is missing from a logged line reads as "".
      Logged logged{request.get<std::string>("method", ""), request.get<std::string>("path", ""),
                    request.get<std::string>("auth", "")};
      if (!logged.path.ends_with("/token")) out.push_back(std::move(logged));
    }
    return out;
  }
  std::size_t token_requests() const override {
    std::size_t n = 0;
    for (std::string const& line : server_.requests())
      if (line.find("/token\"") != std::string::npos) ++n;
    return n;
  }

 private:
  test_support::FakeStore server_;
  bool onedrive_;
};

// The order here is the order of each Row's refused entries and of the first test parameter.
constexpr std::array<char const*, 3> STORES = {"drive", "onedrive", "dropbox"};

// The request that a row refuses: its method and a piece of its path; none for a store that
// has no such request.
struct Refused {
  char const* method = "";
  char const* piece = "";
};

// Declared ahead, because Row's run takes a RefusedToken&.
class RefusedToken;

struct Row {
  char const* operation;
  std::array<Refused, 3> refused;  // in the order of STORES
  // Runs the operation for the round (0: refused once, 1: refused twice); true on success.
  std::function<bool(RefusedToken&, int)> run;
};

// The table is a function-local static, built on first call, so the instantiation's rows().size()
// does not depend on static initialisation order.
std::vector<Row> const& rows();

// The parameters are the index into STORES and the index into rows().
class RefusedToken : public ::testing::TestWithParam<std::tuple<std::size_t, std::size_t>> {
 protected:
  void SetUp() override {
    std::string const store = STORES[std::get<0>(GetParam())];
    if (store == "drive")
      server_ = std::make_unique<Drive>(dir.path());
    else
      server_ = std::make_unique<GraphOrBox>(dir.path() / "server", store);
    ASSERT_TRUE(server_->started()) << "the fake " << store << " did not start";
    // The token endpoints are pointed at this fake's base before any account is used.
    ASSERT_TRUE(cloud_test::endpoints_at(server_->base()));
    SshAccount account;
    // A name of its own per case: tokens and folder ids are cached per account name.
    account.set_name("refused-" + store + "-" + row().operation);
    account.set_password(server_->refresh_token());
    account.kind = server_->kind();
    account.url = server_->url();
    Config::instance()->add(account, true);
    name_ = account.name();
    // Each round gets its own file and folder, because round 0's move or remove uses up f0.txt.
    for (std::string const round : {"0", "1"}) {
      server_->put("/f" + round + ".txt", "content-" + round);
      server_->put("/d" + round + "/x", "x");
    }
    fs::create_directories(local());
  }
  // Removes this case's account so later cases never see it.
  void TearDown() override {
    auto const all = Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == name_) Config::instance()->remove_ssh_account(i);
  }

 public:
  Row const& row() const { return rows()[std::get<1>(GetParam())]; }
  Refused const& refused() const { return row().refused[std::get<0>(GetParam())]; }
  std::wstring path(std::string const& remote) const {
    return Utilities::util::string_to_wstring(name_ + ":" + remote);
  }
  // The account exists from SetUp, so the lookup is dereferenced.
  SshAccount account() const { return *Config::instance()->find_ssh_account_by_name(name_); }
  fs::path local() const { return dir.path() / "local"; }
  Store const& server() const { return *server_; }

  // The refused kind of request since the first `from` requests, by their tokens.
  std::vector<std::string> tokens_of_refused(std::size_t from) const {
    std::vector<std::string> tokens;
    std::vector<Logged> const all = server_->requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].method == refused().method &&
          all[i].path.find(refused().piece) != std::string::npos)
        tokens.push_back(all[i].auth);
    return tokens;
  }

 protected:
  test_support::TempDir dir;
  std::unique_ptr<Store> server_;
  std::string name_;
  std::atomic<bool> running{false};
  // The override holds this flag for the fixture's whole life.
  RunContext::StopOverride go{running};
};

std::vector<Row> const& rows() {
  static std::vector<Row> const table = {
      {"metadata",
       {{{"GET", "/drive/v3/files?"}, {"GET", "root:/f"}, {"POST", "/files/get_metadata"}}},
       [](RefusedToken& t, int round) {
         // An exception counts as failure, so round 1's refusal shows as false instead of escaping
         // the test.
         try {
           SshFileInspector inspector(t.account());
           return inspector.inspect_file("/f" + std::to_string(round) + ".txt").exists;
         } catch (std::exception const&) {
           return false;
         }
       }},
      {"listing",
       {{{"GET", "/drive/v3/files?"}, {"GET", ":/children"}, {"POST", "/files/list_folder"}}},
       [](RefusedToken& t, int round) {
         std::vector<SshDirEntry> entries;
         // Each d folder holds only x, so a full listing has exactly one entry.
         return ssh_list_dir(t.path("/d" + std::to_string(round)), entries) && entries.size() == 1;
       }},
      {"download",
       {{{"GET", "alt=media"}, {"GET", "root:/f"}, {"GET", "/files/download"}}},
       [](RefusedToken& t, int round) {
         std::string const n = std::to_string(round);
         fs::path const target = t.local() / ("got" + n);
         // Success needs both Done and the right bytes in the local file.
         return copy_ssh_to_fs(t.path("/f" + n + ".txt"), target.wstring()) == CopyResult::Done &&
                test_support::read_file(target) == "content-" + n;
       }},
      {"upload",
       {{{"POST", "/upload/drive/v3/files"},
         {"POST", "createUploadSession"},
         {"POST", "/files/upload"}}},
       [](RefusedToken& t, int round) {
         std::string const n = std::to_string(round);
         fs::path const source = t.local() / ("up" + n);
         test_support::write_file(source, "uploaded-" + n);
         return copy_fs_to_ssh(source.wstring(), t.path("/up" + n)) == CopyResult::Done &&
                t.server().content("/up" + n) == "uploaded-" + n;
       }},
      // The last piece of an upload session: its bytes are sent again from their first one.
      {"upload_piece",
       {{{}, {}, {"POST", "/upload_session/finish"}}},
       [](RefusedToken& t, int round) {
         std::string const n = std::to_string(round);
         // One full piece plus 4096 bytes, so the finish request carries bytes. The pattern shifts
         // every 4093 bytes, so a resent piece at the wrong offset changes the content.
         std::string content(dropbox::PIECE_SIZE + 4096, '\0');
         for (std::size_t i = 0; i < content.size(); ++i)
           content[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
         fs::path const source = t.local() / ("big" + n);
         test_support::write_file(source, content);
         return copy_fs_to_ssh(source.wstring(), t.path("/big" + n)) == CopyResult::Done &&
                t.server().content("/big" + n) == content;
       }},
      {"make_folder",
       {{{"POST", "/drive/v3/files?fields"}, {"POST", "/children"}, {"POST", "create_folder"}}},
       [](RefusedToken& t, int round) {
         return ssh_mkdir(t.path("/new" + std::to_string(round)));
       }},
      {"move",
       {{{"PATCH", "/drive/v3/files/"}, {"PATCH", "root:/f"}, {"POST", "/files/move_v2"}}},
       [](RefusedToken& t, int round) {
         std::string const n = std::to_string(round);
         return ssh_rename(t.path("/f" + n + ".txt"), t.path("/moved" + n + ".txt")) &&
                t.server().content("/moved" + n + ".txt") == "content-" + n;
       }},
      {"remove",
       {{{"PATCH", "/drive/v3/files/"}, {"DELETE", "root:/f"}, {"POST", "/files/delete_v2"}}},
       [](RefusedToken& t, int round) {
         std::string const n = std::to_string(round);
         return ssh_remove_file(t.path("/f" + n + ".txt")) &&
                t.server().content("/f" + n + ".txt") == "(missing)";
       }},
  };
  return table;
}

TEST_P(RefusedToken, IsRepeatedOnceWithANewTokenAndRefusedTwiceFails) {
  // Stores whose entry for this row is empty skip it.
  if (std::string(refused().piece).empty()) GTEST_SKIP() << "no such request on this store";
  // A token in the cache first: the refused one is a cached token, as after a revocation.
  ASSERT_NE(ssh_directory_presence(path("/d0")), Presence::Unknown);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "refused once" : "refused twice");
    std::size_t const requests = server_->requests().size();
    std::size_t const tokens = server_->token_requests();
    // Round 0 is refused once, so the repeat succeeds. Round 1 is refused twice, so the repeat
    // fails as well.
    server_->refuse(refused().method, refused().piece, round + 1);
    // Clears any reason left by the round before.
    ssh_take_failure_reason();
    EXPECT_EQ(row().run(*this, round), round == 0);
    // Each round fetches exactly one new token, whether or not its repeat succeeds.
    EXPECT_EQ(server_->token_requests(), tokens + 1) << "one new token";
    std::vector<std::string> const sent = tokens_of_refused(requests);
    if (round == 0) {
      // After a successful repeat, more requests of the same kind may follow, so round 0 sees at
      // least two.
      ASSERT_GE(sent.size(), 2u);
    } else {
      ASSERT_EQ(sent.size(), 2u) << "no more tries after the repeat";
    }
    // The first try carried the cached token. In round 1 that is the token fetched in round 0.
    EXPECT_NE(sent[0], sent[1]) << "the repeat carries the new token";
  }
}

INSTANTIATE_TEST_SUITE_P(StoresAndOperations, RefusedToken,
                         ::testing::Combine(::testing::Range<std::size_t>(0, STORES.size()),
                                            ::testing::Range<std::size_t>(0, rows().size())),
                         [](auto const& info) {
                           // Names each case after its store and operation, e.g. drive_metadata or
                           // dropbox_upload_piece.
                           return std::string(STORES[std::get<0>(info.param)]) + "_" +
                                  rows()[std::get<1>(info.param)].operation;
                         });

}  // namespace
}  // namespace remote_test
