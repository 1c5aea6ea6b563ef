// The real service keeping items in step with a bucket of the loopback S3 server: the first pass
// uploads, the second transfers nothing, edits, renames and deletions arrive (both ways for a
// two-way item), and SIGTERM in the middle of a multipart upload ends the service cleanly with
// no object and no open upload left behind. A backslash is a character of a key like any other;
// listing pages are followed whichever way a store spells that more follow; entries a listing
// cannot use get one line each, with their folder. With versions kept, a failed upload leaves the
// old object under its key.
#include <algorithm>
#include <atomic>
#include <sstream>

#include "core/cloud/s3/S3Request.h"
#include "core/cloud/s3/S3Store.h"
#include "core/run/RunContext.h"
#include "service_fixture.h"
#include "small_files.h"
#include "support/s3_server.h"
#include "utilities/FileTime.h"

namespace {

using namespace service_test;
using namespace KVO_Core;
using test_support::S3Server;

S3Server& server() { return S3Server::shared(); }

// "name/": a folder; otherwise a file and its content, read back through the store.
using RemoteTree = std::map<std::string, std::string>;

class S3Sync : public Service {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().started()) << server().problem();
    bucket = server().new_bucket();
    account.set_name("store");
    account.kind = SshAccount::S3;
    account.url = server().endpoint();
    account.region = server().region();
    account.set_user(server().access_key());
    account.set_password(server().secret_key());
  }

  std::string account_json() const {
    return R"({"name": "store", "host": "", "user": ")" + json_text(account.user()) +
           R"(", "password": ")" + json_text(account.password()) + R"(", "url": ")" +
           json_text(account.url) + R"(", "s3": "true", "region": ")" + account.region + "\"}";
  }

  // The items' configuration with the account; sides on the account are marked as such.
  std::string config_for(std::vector<Item> const& items, std::string const& settings = "") const {
    std::string text = config_json(items, settings);
    text.insert(text.find("\n  \"Syncitems\""), "\n  \"SshAccounts\": [" + account_json() + "],");
    for (char const* side : {"target", "source"}) {
      std::string const on_store = "\"" + std::string(side) + "\": \"store:";
      std::string const mark = "\"" + std::string(side) + "Type\": \"ssh\", ";
      for (auto at = text.find(on_store); at != std::string::npos;
           at = text.find(on_store, at + mark.size() + on_store.size()))
        text.insert(at, mark);
    }
    return text;
  }

  RemoteTree remote_tree(std::string const& path) const {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    RemoteTree tree;
    walk(path, "", tree);
    return tree;
  }

  void walk(std::string const& path, std::string const& relative, RemoteTree& tree) const {
    for (webdav::Entry const& e : s3::store().list(account, path)) {
      std::string const name = relative + e.name;
      if (e.is_dir) {
        tree[name + "/"] = "";
        walk(path + "/" + e.name, name + "/", tree);
        continue;
      }
      fs::path const copy = scratch.path() / "copy";
      s3::store().download(account, path + "/" + e.name, copy);
      tree[name] = test_support::read_file(copy);
    }
  }

  // The local tree in the same form.
  static RemoteTree local_tree(fs::path const& root) {
    RemoteTree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      std::string const name = it->path().lexically_relative(root).string();
      if (it->is_directory())
        tree[name + "/"] = "";
      else
        tree[name] = test_support::read_file(it->path());
    }
    return tree;
  }

  bool remote_matches(fs::path const& local, std::string const& remote) const {
    try {
      return remote_tree(remote) == local_tree(local);
    } catch (std::exception const&) {
      return false;
    }
  }

  // Puts an object with the content under the key (below the bucket).
  void put(std::string const& key, std::string const& content) const {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    test_support::write_file(scratch.path() / "put", content);
    ASSERT_EQ(s3::store().upload(scratch.path() / "put", account, bucket + "/" + key),
              CopyResult::Done);
  }

  // A rule of the server's that answers every request whose address holds `contains` with 200
  // and `body`.
  static std::string always(std::string const& contains, std::string const& body) {
    return R"({"method": "GET", "contains": ")" + contains +
           R"(", "action": "status", "status": 200, "times": -1, "body": ")" + body + "\"}";
  }

  std::string bucket;
  SshAccount account;
  test_support::TempDir scratch;
};

// A listing page of the keys (and folder prefixes), with `tail` after them.
std::string listing(std::vector<std::string> const& keys, std::string const& tail,
                    std::vector<std::string> const& prefixes = {}) {
  std::string body = "<ListBucketResult>";
  for (std::string const& key : keys)
    body += "<Contents><Key>" + key +
            "</Key><Size>1</Size><LastModified>2024-01-31T23:59:59.000Z</LastModified></Contents>";
  for (std::string const& prefix : prefixes)
    body += "<CommonPrefixes><Prefix>" + prefix + "</Prefix></CommonPrefixes>";
  return body + tail + "</ListBucketResult>";
}

TEST_F(S3Sync, AOneWayItemUploadsOnceAndFollowsTheLocalTree) {
  // Parts of 2 MiB: the large file goes up in two, a whole one and a shorter last one.
  test_support::ScopedEnv small_parts("PELLI_TEST_S3_PART_SIZE", "2097152");
  fs::path const src = files / "src";
  test_support::write_file(src / "a.txt", "alpha");
  test_support::write_file(src / "sub dir/b #1.txt", "beta");
  write_large_file(src / "sub dir/big.bin", 3);
  Item const push =
      tree_item("push", src, "store:" + bucket + "/backup", false, R"(, "syncDeletions": "true")");
  write_config(config_for({push}));
  start();
  ASSERT_TRUE(eventually([&] { return remote_matches(src, bucket + "/backup"); }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return status_of("push")["errors"] == "0"; }, 60s)) << log();
  std::size_t const copies = log_count("\tCopied");
  EXPECT_EQ(copies, 3u) << log();
  EXPECT_NE(server().log(bucket).find("partNumber=2"), std::string::npos) << server().log(bucket);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(log_count("\tCopied"), copies) << "a second pass copied again\n" << log();

  test_support::write_file(src / "a.txt", "alpha, edited");
  fs::last_write_time(src / "a.txt", fs::last_write_time(src / "a.txt") + 10s);
  fs::rename(src / "sub dir/b #1.txt", src / "sub dir/b #2.txt");
  fs::remove(src / "sub dir/big.bin");
  EXPECT_TRUE(eventually([&] { return remote_matches(src, bucket + "/backup"); }, 60s)) << log();
  std::optional<webdav::Entry> const a = [&] {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    return s3::store().stat(account, bucket + "/backup/a.txt");
  }();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->mtime, Utilities::file_time::to_time_t(fs::last_write_time(src / "a.txt")));
  EXPECT_EQ(server().open_uploads(bucket), 0);
  EXPECT_EQ(terminate(), 0);
}

TEST_F(S3Sync, ATwoWayItemCarriesChangesBothWays) {
  fs::path const local = files / "both";
  test_support::write_file(local / "mine.txt", "local");
  Item const both =
      tree_item("both", local, "store:" + bucket + "/shared", true, R"(, "syncDeletions": "true")");
  write_config(config_for({both}));
  start();
  ASSERT_TRUE(eventually([&] { return remote_matches(local, bucket + "/shared"); }, 60s)) << log();

  {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    test_support::write_file(scratch.path() / "theirs.txt", "remote");
    ASSERT_EQ(
        s3::store().upload(scratch.path() / "theirs.txt", account, bucket + "/shared/theirs.txt"),
        CopyResult::Done);
  }
  EXPECT_TRUE(eventually([&] { return fs::exists(local / "theirs.txt"); }, 60s)) << log();
  EXPECT_EQ(test_support::read_file(local / "theirs.txt"), "remote");
  fs::remove(local / "mine.txt");
  EXPECT_TRUE(eventually([&] { return remote_matches(local, bucket + "/shared"); }, 60s)) << log();
  // The sides were changed while passes ran: a pass that met half a change may have failed at it;
  // the status of a pass over the changed sides is what counts.
  EXPECT_TRUE(eventually([&] { return status_of("both")["errors"] == "0"; }, 60s)) << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(S3Sync, AFailedPutFailsThatFileOnlyAndABusyServerDeletesNothing) {
  fs::path const local = files / "both";
  for (char const* name : {"a.txt", "b.txt", "c.txt"}) test_support::write_file(local / name, name);
  server().set_faults(bucket, R"([{"method": "PUT", "contains": "/b.txt", "action": "status",
                                   "status": 500, "body": "<Error><Message>boom</Message></Error>"}])");
  Item const both =
      tree_item("both", local, "store:" + bucket + "/shared", true, R"(, "syncDeletions": "true")");
  write_config(config_for({both}));
  start();
  // The first pass puts a and c up and fails b alone; a later pass brings b.
  ASSERT_TRUE(eventually([&] { return log_count("S3 HTTP 500: boom") >= 1; }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return remote_matches(local, bucket + "/shared"); }, 60s)) << log();

  // While every request is answered "busy", passes fail and nothing is taken as deleted.
  // Counted first: a pass may meet the fault and log it before the count would be taken.
  std::size_t const busy = log_count("S3 HTTP 503");
  server().set_faults(bucket, R"([{"action": "status", "status": 503, "times": -1}])");
  ASSERT_TRUE(eventually([&] { return log_count("S3 HTTP 503") > busy; }, 60s)) << log();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(names_in(local), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"})) << log();
  server().set_faults(bucket, "[]");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(names_in(local), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"})) << log();
  EXPECT_TRUE(remote_matches(local, bucket + "/shared")) << log();
  EXPECT_EQ(terminate(), 0);
}

// With backup versions kept, an upload the store refuses leaves the old object under its key and
// makes no version of it; once the store takes uploads again the old object becomes the first
// version and the new one takes its key.
TEST_F(S3Sync, AFailedUploadWithVersionsKeepsTheOldObjectUnderItsKey) {
  fs::path const src = files / "src";
  test_support::write_file(src / "big.bin", "new");
  {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    fs::path const old = scratch.path() / "old";
    test_support::write_file(old, "old");
    fs::last_write_time(old, fs::last_write_time(src / "big.bin") - 3600s);
    ASSERT_EQ(s3::store().upload(old, account, bucket + "/backup/big.bin"), CopyResult::Done);
  }
  // Every upload of the file fails; moving an object to a version name does not.
  server().set_faults(bucket, R"([{"method": "PUT", "contains": ".bak.", "action": "pass",
                                   "times": -1},
                                  {"method": "PUT", "contains": "/big.bin", "action": "status",
                                   "status": 500, "times": -1,
                                   "body": "<Error><Message>boom</Message></Error>"}])");
  std::string text = config_for({tree_item("push", src, "store:" + bucket + "/backup")});
  std::string const off = R"("fatherSonPrinciple": "false")";
  text.replace(text.find(off), off.size(),
               R"("fatherSonPrinciple": "true", "maxGenerations": "5")");
  write_config(text);
  start();
  ASSERT_TRUE(eventually([&] { return log_count("Copy failed") >= 1; }, 60s)) << log();
  EXPECT_EQ(remote_tree(bucket + "/backup"), (RemoteTree{{"big.bin", "old"}})) << log();
  server().set_faults(bucket, "[]");
  // A staging object listed may be gone by the time it is read.
  EXPECT_TRUE(eventually(
      [&] {
        try {
          return remote_tree(bucket + "/backup") ==
                 RemoteTree{{"big.bin", "new"}, {"big.bin.bak.1", "old"}};
        } catch (std::exception const&) {
          return false;
        }
      },
      60s))
      << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(S3Sync, SigtermDuringAMultipartUploadLeavesNothingBehind) {
  // Parts of 4 MiB: the first is in within a second at the capped rate.
  test_support::ScopedEnv small_parts("PELLI_TEST_S3_PART_SIZE", "4194304");
  fs::path const src = files / "src";
  write_large_file(src / "huge.bin", 16);
  Item const push = tree_item("push", src, "store:" + bucket + "/backup");
  // A capped rate keeps the upload going while the test stops the service.
  write_config(config_for({push}, R"(, "TransferLimitKB": "4000")"));
  start();
  ASSERT_TRUE(eventually(
      [&] { return server().log(bucket).find("partNumber=1") != std::string::npos; }, 60s))
      << log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(terminate(), 0) << log();
  EXPECT_EQ(server().open_uploads(bucket), 0) << server().log(bucket);
  std::atomic<bool> running{false};
  RunContext::StopOverride not_stopping(running);
  EXPECT_FALSE(s3::store().stat(account, bucket + "/backup/huge.bin"));
}

// A multipart upload open when the service was killed is aborted by the next pass, which also
// leaves a user's objects named like staging files on the store and such files locally alone.
TEST_F(S3Sync, AMultipartUploadOfAKilledServiceIsAbortedByTheNextPass) {
  // Parts of 1 MiB at the capped rate: the first is in after a second, the whole file would take
  // sixteen.
  test_support::ScopedEnv small_parts("PELLI_TEST_S3_PART_SIZE", "1048576");
  fs::path const src = files / "src";
  write_large_file(src / "huge.bin", 16);
  test_support::write_file(src / "notes.kvo-part", "notes");
  test_support::write_file(src / "deep/thesis.docx.kvo-part", "thesis");
  test_support::write_file(scratch.path() / "user", "the store user's");
  std::string const remote = bucket + "/both";
  {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    ASSERT_EQ(s3::store().upload(scratch.path() / "user", account, remote + "/notes.kvo-part"),
              CopyResult::Done);
    ASSERT_EQ(
        s3::store().upload(scratch.path() / "user", account, remote + "/deep/thesis.docx.kvo-part"),
        CopyResult::Done);
  }
  write_config(config_for({tree_item("both", src, "store:" + remote, true)},
                          R"(, "TransferLimitKB": "1000")"));
  start();
  ASSERT_TRUE(eventually(
      [&] { return server().log(bucket).find("partNumber=1") != std::string::npos; }, 60s))
      << log();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  ASSERT_EQ(server().open_uploads(bucket), 1) << server().log(bucket);
  fs::remove(src / "huge.bin");
  start();
  EXPECT_TRUE(eventually([&] { return server().open_uploads(bucket) == 0; }, 30s))
      << server().log(bucket) << log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(test_support::read_file(src / "notes.kvo-part"), "notes");
  EXPECT_EQ(test_support::read_file(src / "deep/thesis.docx.kvo-part"), "thesis");
  RemoteTree const tree = remote_tree(remote);
  EXPECT_EQ(tree.count("huge.bin"), 0u);
  EXPECT_EQ(tree.at("notes.kvo-part"), "the store user's");
  EXPECT_EQ(tree.at("deep/thesis.docx.kvo-part"), "the store user's");
  EXPECT_EQ(terminate(), 0);
}

// A multipart upload that the store began though its answer never came is noted before it is
// asked for: a later pass aborts it, and leaves an upload of another key open.
TEST_F(S3Sync, AMultipartUploadWhoseAnswerWasLostIsAbortedByALaterPass) {
  test_support::ScopedEnv small_parts("PELLI_TEST_S3_PART_SIZE", "4194304");
  fs::path const src = files / "src";
  write_large_file(src / "huge.bin", 8);
  std::string const remote = bucket + "/both";
  {
    std::atomic<bool> running{false};
    RunContext::StopOverride not_stopping(running);
    boost::property_tree::ptree const other =
        s3::answered_xml(account, {"POST", bucket, "both/huge.bin.other", {{"uploads", ""}}, {}});
    ASSERT_FALSE(other.get<std::string>("InitiateMultipartUploadResult.UploadId", "").empty());
  }
  server().set_faults(
      bucket, R"([{"method": "POST", "contains": "uploads", "times": 1, "action": "lost"}])");
  write_config(config_for({tree_item("both", src, "store:" + remote, true)}));
  start();
  EXPECT_TRUE(eventually(
      [&] {
        std::atomic<bool> running{false};
        RunContext::StopOverride not_stopping(running);
        return s3::store().stat(account, remote + "/huge.bin").has_value();
      },
      90s))
      << server().log(bucket) << log();
  EXPECT_TRUE(eventually([&] { return server().open_uploads(bucket) == 1; }, 30s))
      << server().log(bucket) << log();
  EXPECT_EQ(terminate(), 0);
  EXPECT_NE(server().log(bucket).find("lost"), std::string::npos) << server().log(bucket);
  EXPECT_EQ(server().open_uploads(bucket), 1) << server().log(bucket);
}

TEST_F(S3Sync, KeysWithABackslashAreTheSameNameOnBothSides) {
  fs::path const local = files / "both";
  test_support::write_file(local / "mine\\a.txt", "mine");
  test_support::write_file(local / "same\\name.txt", "local version");
  put("shared/theirs\\b.txt", "theirs");
  put("shared/same\\name.txt", "server version");
  Item const both =
      tree_item("both", local, "store:" + bucket + "/shared", true, R"(, "syncDeletions": "true")");
  write_config(config_for({both}));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local / "theirs\\b.txt"); }, 60s)) << log();
  ASSERT_TRUE(
      eventually([&] { return remote_tree(bucket + "/shared").count("mine\\a.txt") > 0; }, 60s))
      << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  RemoteTree const remote = remote_tree(bucket + "/shared");
  EXPECT_EQ(test_support::read_file(local / "theirs\\b.txt"), "theirs");
  EXPECT_EQ(remote.at("mine\\a.txt"), "mine");
  // Neither version of the shared name is lost.
  auto const kept = [&](std::string const& content) {
    for (auto const& [name, held] : remote)
      if (held == content) return true;
    for (auto const& [name, held] : local_tree(local))
      if (held == content) return true;
    return false;
  };
  EXPECT_TRUE(kept("server version")) << log();
  EXPECT_TRUE(kept("local version")) << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(S3Sync, LaterPagesAreReadWhicheverWayTheStoreSaysTheyFollow) {
  // Three folders, each listed in two pages; the first page says more follow in its own way.
  struct Case {
    std::string folder, more;
  } const cases[] = {
      {"upper",
       "<IsTruncated>True</IsTruncated><NextContinuationToken>t-upper</NextContinuationToken>"},
      {"digit",
       "<IsTruncated>1</IsTruncated><NextContinuationToken>t-digit</NextContinuationToken>"},
      {"token", "<NextContinuationToken>t-token</NextContinuationToken>"},
  };
  std::string rules;
  std::vector<Item> items;
  for (Case const& c : cases) {
    put(c.folder + "/first.txt", "1");
    put(c.folder + "/second.txt", "2");
    // The second page first: the first page's rule matches its address as well.
    rules += (rules.empty() ? "" : ",") +
             always("continuation-token=t-" + c.folder,
                    listing({c.folder + "/second.txt"}, "<IsTruncated>false</IsTruncated>")) +
             "," +
             always("list-type=2&prefix=" + c.folder + "%2F",
                    listing({c.folder + "/first.txt"}, c.more));
    items.push_back(
        tree_item(c.folder, files / c.folder, "store:" + bucket + "/" + c.folder, true));
    fs::create_directories(files / c.folder);
  }
  server().set_faults(bucket, "[" + rules + "]");
  write_config(config_for(items));
  start();
  for (Case const& c : cases) {
    EXPECT_TRUE(eventually([&] { return fs::exists(files / c.folder / "first.txt"); }, 60s))
        << c.folder << "\n"
        << log();
    EXPECT_TRUE(eventually([&] { return fs::exists(files / c.folder / "second.txt"); }, 10s))
        << c.folder << ": the second page was not read\n"
        << log();
  }
  server().set_faults(bucket, "[]");
  EXPECT_EQ(terminate(), 0);
}

TEST_F(S3Sync, UnusableKeysGetOneLineEachWithTheirFolder) {
  put("odd/fine.txt", "f");
  std::vector<std::string> const keys = {
      "odd/fine.txt", "odd/..", "odd/.", "odd//x", "odd/down/../../escape.txt", "other/y.txt"};
  server().set_faults(bucket,
                      "[" +
                          always("list-type=2&prefix=odd%2F",
                                 listing(keys, "<IsTruncated>false</IsTruncated>", {"odd//"})) +
                          "]");
  fs::create_directories(files / "odd");
  write_config(config_for({tree_item("odd", files / "odd", "store:" + bucket + "/odd", true)}));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(files / "odd/fine.txt"); }, 60s)) << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  std::string const skipped =
      "Listed entry with an unusable name skipped in store:" + bucket + "/odd - ";
  for (char const* name : {"..", ".", "/x", "down/../../escape.txt", "other/y.txt"})
    EXPECT_EQ(log_count(skipped + name + "\n"), 1u) << name << "\n" << log();
  EXPECT_EQ(log_count(skipped + "\n"), 1u) << "the empty name of \"odd//\"\n" << log();
  EXPECT_EQ(log_count("Listed entry with an unusable name"), 6u) << log();
  EXPECT_EQ(names_in(files / "odd"), (std::vector<std::string>{"fine.txt"}));
  // Each is an entry the pass left out, which the item's status counts and names.
  std::map<std::string, std::string> status = status_of("odd");
  EXPECT_EQ(status["left_out"], "6") << log();
  EXPECT_NE(status["first_left_out"].find("store:" + bucket + "/odd/"), std::string::npos)
      << status["first_left_out"];
  server().set_faults(bucket, "[]");
  EXPECT_EQ(terminate(), 0);
}

// The requests the server logged, taken as soon as `copies` files of the item's first pass are
// copied, so that a later pass adds none.
class S3RequestCount : public S3Sync {
 protected:
  static std::size_t lines_in(std::string const& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::string requests_after(std::size_t copies, std::string const& item) {
    EXPECT_TRUE(eventually([&] { return log_count("\tCopied") >= copies; }, 60s)) << log();
    std::string requests = server().log(bucket);
    EXPECT_TRUE(eventually([&] { return status_of(item)["errors"] == "0"; })) << log();
    return requests;
  }
};

// A first upload of small files into new folders: a PUT and the look that verifies it per file,
// and a few requests per folder and per pass.
TEST_F(S3RequestCount, AFirstUploadSendsTwoRequestsPerSmallFile) {
  fs::path const src = files / "src";
  std::size_t const count = write_small_files(src, 12);
  Item const push = tree_item("push", src, "store:" + bucket + "/backup");
  write_config(config_for({push}));
  start();
  std::string const requests = requests_after(count, "push");
  // 4 folders below the root, each listed, made and listed again by a later pass.
  EXPECT_LE(lines_in(requests), 2 * count + 4 * 8) << requests << log();
  EXPECT_TRUE(remote_matches(src, bucket + "/backup")) << log();
  EXPECT_EQ(terminate(), 0);
}

// A first download of small files: a file the other side does not have needs no time for the
// decision, so the GET alone brings it, with the time it carries; what arrived is checked
// against the GET's own answer.
TEST_F(S3RequestCount, AFirstDownloadSendsOneRequestPerSmallFile) {
  constexpr std::size_t count = 20;
  for (std::size_t i = 0; i < count; ++i)
    server().put_object(bucket, "shared/f" + std::to_string(i), "data " + std::to_string(i));
  fs::path const local = files / "both";
  fs::create_directories(local);
  Item const both = tree_item("both", local, "store:" + bucket + "/shared", true);
  write_config(config_for({both}));
  start();
  std::string const requests = requests_after(count, "both");
  EXPECT_LE(lines_in(requests), count + 12) << requests << log();
  EXPECT_EQ(names_in(local).size(), count) << log();
  EXPECT_EQ(terminate(), 0);
}

// A one-way item from the store fetches a tree of folders the same way: the GET per file, and a
// listing per folder.
TEST_F(S3RequestCount, AOneWayDownloadOfATreeSendsOneRequestPerSmallFile) {
  constexpr std::size_t per_folder = 15;
  std::vector<std::string> const folders{"a", "b", "b/c"};
  for (std::string const& folder : folders)
    for (std::size_t i = 0; i < per_folder; ++i)
      server().put_object(bucket, "tree/" + folder + "/f" + std::to_string(i), "data");
  std::size_t const count = folders.size() * per_folder;
  fs::path const local = files / "down";
  fs::create_directories(local);
  write_config(config_for({tree_item("down", "store:" + bucket + "/tree", local)}));
  start();
  std::string const requests = requests_after(count, "down");
  // The root's look and listing, one listing per folder, and the look at the root that ends the
  // pass, which may come before the log is read.
  EXPECT_LE(lines_in(requests), count + folders.size() + 8) << requests << log();
  EXPECT_EQ(local_tree(local).size(), count + folders.size()) << log();
  EXPECT_EQ(terminate(), 0);
}

// Lines of the log that begin with `start` and, where given, hold `part`.
std::size_t s3_log_lines(std::string const& log, std::string const& start,
                         std::string const& part = "") {
  std::size_t count = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(start) && line.find(part) != std::string::npos) ++count;
  return count;
}

// The time a pass learnt of each object answers later passes while their listings show the same
// object: no HEAD then. A restarted service knows none, and its first pass looks at each again.
TEST_F(S3RequestCount, OnlyTheFirstPassAfterAStartLooksAtUnchangedObjects) {
  constexpr std::size_t count = 5;
  for (std::size_t i = 0; i < count; ++i)
    server().put_object(bucket, "shared/f" + std::to_string(i), "data " + std::to_string(i));
  // Objects of an earlier second than the passes' answers: a write within the second of an
  // answer would be listed like the object it named.
  std::this_thread::sleep_for(1100ms);
  fs::path const local = files / "both";
  fs::create_directories(local);
  write_config(config_for({tree_item("both", local, "store:" + bucket + "/shared", true)}));
  std::string const heads = "HEAD /" + bucket + "/shared/f";
  auto const listings = [&] { return s3_log_lines(server().log(bucket), "GET", "list-type=2"); };
  // Waits for `passes` more listings of the item's folder.
  auto const passes_go_on = [&](std::size_t passes) {
    std::size_t const before = listings();
    EXPECT_TRUE(eventually([&] { return listings() >= before + passes; }, 60s)) << log();
  };

  start();
  requests_after(count, "both");
  passes_go_on(3);
  EXPECT_EQ(s3_log_lines(server().log(bucket), heads), 0u) << server().log(bucket);
  EXPECT_EQ(terminate(), 0);

  start();
  EXPECT_TRUE(eventually([&] { return s3_log_lines(server().log(bucket), heads) >= count; }, 60s))
      << server().log(bucket) << log();
  passes_go_on(3);
  EXPECT_EQ(s3_log_lines(server().log(bucket), heads), count) << server().log(bucket);
  EXPECT_EQ(names_in(local).size(), count) << log();
  EXPECT_EQ(status_of("both")["errors"], "0") << log();
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
