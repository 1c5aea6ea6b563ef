// The real service with a WebDAV folder on the loopback Apache as an item's target: one way and
// two ways, a stop in the middle of an upload, a server that refuses one file, and one that is
// too busy to answer. A backslash is a character of a name on both sides; a name that is not
// UTF-8 is skipped and kept.
#include <sstream>

#include "service_fixture.h"
#include "small_files.h"
#include "support/webdav_server.h"

namespace {

using namespace service_test;
using test_support::WebdavServer;

// The configuration of the items with the WebDAV account "web" on `url`; targets that begin
// with "web:" are marked as remote.
std::string config_with_webdav(std::vector<Item> const& items, std::string const& url,
                               std::string const& extra_settings = "") {
  std::string text = config_json(items, extra_settings);
  std::string const section = R"(
  "SshAccounts": [{"name": "web", "host": "", "user": ")" +
                              WebdavServer::user() + R"(", "port": "22", "password": ")" +
                              WebdavServer::password() + R"(", "url": ")" + json_text(url) +
                              R"("}],)";
  text.insert(text.find("\n  \"Syncitems\""), section);
  std::string const to = "\"target\": \"web:";
  for (auto at = text.find(to); at != std::string::npos; at = text.find(to, at + 30))
    text.insert(at, "\"targetType\": \"ssh\", ");
  return text;
}

class WebdavService : public Service {
 protected:
  void SetUp() override { ASSERT_TRUE(server.started()) << "the loopback Apache did not start"; }

  // What the server holds below a folder, after handing it back from the server's user.
  std::map<std::string, std::string> remote_tree(std::string const& folder) const {
    return tree_of(server.root() / folder);
  }

  test_support::TempDir server_dir;
  WebdavServer server{server_dir.path() / "server"};
};

TEST_F(WebdavService, OneWayItemFollowsTheSourceAndASecondPassCopiesNothing) {
  fs::path const src = files / "src";
  test_support::write_file(src / "a b.txt", "alpha");
  test_support::write_file(src / "sub #1/b+c.txt", "beta");
  test_support::write_file(src / "caf\xc3\xa9/\xf0\x9f\x98\x80", "smile");
  write_large_file(src / "sub #1/big.bin", 3);
  Item item = tree_item("push", src, "web:/backup", false, R"(, "syncDeletions": "true")");
  write_config(config_with_webdav({item}, server.url()));
  start();
  ASSERT_TRUE(eventually([&] { return remote_tree("backup") == tree_of(src); }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return status_of("push")["errors"] == "0"; })) << log();
  std::size_t const copies = log_count("\tCopied");
  EXPECT_EQ(copies, 4u) << log();
  // Apache keeps no time it is sent: said once for the account, not per file.
  EXPECT_EQ(log_count("does not keep the files' modification times"), 1u) << log();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(log_count("\tCopied"), copies) << "a second pass copied again\n" << log();

  test_support::write_file(src / "a b.txt", "alpha, edited");
  fs::last_write_time(src / "a b.txt", fs::last_write_time(src / "a b.txt") + 10s);
  fs::rename(src / "sub #1/b+c.txt", src / "sub #1/renamed.txt");
  fs::remove(src / "caf\xc3\xa9/\xf0\x9f\x98\x80");
  EXPECT_TRUE(eventually([&] { return remote_tree("backup") == tree_of(src); }, 60s)) << log();
  // The sides were changed while passes ran: a pass that met half a change may have failed at it;
  // the status of a pass over the changed sides is what counts.
  EXPECT_TRUE(eventually([&] { return status_of("push")["errors"] == "0"; }, 60s)) << log();
  EXPECT_EQ(terminate(), 0);
}

// Apache stamps each upload with its own clock, so the server's copy always looks newer than the
// file it came from. A file restored with an older date still reaches the server, also after a
// restart of the service; a file changed on the server since its upload stays as it is there.
TEST_F(WebdavService, AnOlderFileReplacingTheSourceIsUploadedAndAServerEditIsKept) {
  fs::path const src = files / "src";
  test_support::write_file(src / "notes.txt", "first draft");
  test_support::write_file(src / "plan.txt", "plan A");
  Item item = tree_item("push", src, "web:/backup");
  write_config(config_with_webdav({item}, server.url()));
  auto const restore = [&](std::string const& name, std::string const& content) {
    test_support::write_file(src / name, content);
    fs::last_write_time(src / name, fs::file_time_type::clock::now() - 24h);
  };
  auto const on_server = [&](std::string const& name) { return remote_tree("backup")[name]; };
  start();
  ASSERT_TRUE(eventually([&] { return remote_tree("backup") == tree_of(src); }, 60s)) << log();
  // The copy is done once checked: a source changed before that fails it instead.
  ASSERT_TRUE(eventually([&] { return log_count("notes.txt to web:/backup/notes.txt") == 1; }, 60s))
      << log();

  restore("notes.txt", "the archived text");
  EXPECT_TRUE(eventually([&] { return on_server("notes.txt") == "the archived text"; }, 60s))
      << log();
  EXPECT_EQ(terminate(), 0);

  start();
  restore("notes.txt", "an older archive");
  EXPECT_TRUE(eventually([&] { return on_server("notes.txt") == "an older archive"; }, 60s))
      << log();
  test_support::write_file(server.root() / "backup" / "plan.txt", "plan B, edited there");
  server.adopt();
  restore("plan.txt", "plan C");
  ASSERT_TRUE(eventually([&] { return log_count("copyWhenTargetNewer") == 1; }, 60s)) << log();
  std::this_thread::sleep_for(3s);  // a few passes more
  EXPECT_EQ(on_server("plan.txt"), "plan B, edited there");
  EXPECT_EQ(log_count("copyWhenTargetNewer"), 1u) << log();
  EXPECT_NE(log().find("copies it): " + (src / "plan.txt").string()), std::string::npos) << log();
  EXPECT_EQ(status_of("push")["errors"], "0") << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(WebdavService, TwoWayItemCarriesChangesFromBothSides) {
  fs::path const local = files / "local";
  test_support::write_file(local / "mine.txt", "from here");
  test_support::write_file(server.root() / "both" / "theirs.txt", "from there");
  test_support::write_file(server.root() / "both" / "old" / "gone.txt", "to be removed");
  server.adopt();
  Item item = tree_item("both", local, "web:/both", true, R"(, "syncDeletions": "true")");
  write_config(config_with_webdav({item}, server.url()));
  start();
  ASSERT_TRUE(eventually([&] { return remote_tree("both") == tree_of(local); }, 60s)) << log();
  EXPECT_EQ(test_support::read_file(local / "theirs.txt"), "from there");
  ASSERT_TRUE(eventually([&] { return status_of("both")["errors"] == "0"; })) << log();

  // A change on each side: an edit there, a deletion here.
  test_support::write_file(server.root() / "both" / "theirs.txt", "edited there");
  fs::last_write_time(server.root() / "both" / "theirs.txt",
                      fs::file_time_type::clock::now() + 60s);
  server.adopt();
  fs::remove_all(local / "old");
  EXPECT_TRUE(eventually(
      [&] {
        return test_support::read_file(local / "theirs.txt") == "edited there" &&
               !fs::exists(server.root() / "both" / "old");
      },
      60s))
      << log();
  EXPECT_EQ(remote_tree("both"), tree_of(local));
  EXPECT_EQ(terminate(), 0);
}

TEST_F(WebdavService, StopInTheMiddleOfAnUploadLeavesNoPartialFile) {
  fs::path const src = files / "src";
  write_large_file(src / "big.bin", 16);
  Item item = tree_item("push", src, "web:/backup");
  // 1 MiB per second: the upload takes long enough to be stopped in the middle.
  write_config(config_with_webdav({item}, server.url(), R"(, "TransferLimitKB": "1024")"));
  start();
  fs::path const target = server.root() / "backup";
  ASSERT_TRUE(eventually([&] { return names_in(target).size() > 0; }, 30s)) << log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(terminate(), 0) << log();
  for (std::string const& name : names_in(target)) {
    EXPECT_NE(name, "big.bin") << "a partial upload stands under the final name";
  }
  EXPECT_FALSE(fs::exists(target / "big.bin"));
}

// A user's files named like staging files stay on both sides of a two-way item; the local
// staging file of a download killed mid-way goes at the next pass, though nothing copies that
// file again.
TEST_F(WebdavService, UsersStagingNamedFilesStayAndAKilledDownloadLeavesNothing) {
  fs::path const local = files / "both";
  fs::path const remote = server.root() / "both";
  std::map<std::string, std::string> const users{{"notes.kvo-part", "notes"},
                                                 {"deep/thesis.docx.kvo-part", "thesis"}};
  for (auto const& [name, content] : users) {
    test_support::write_file(local / name, content);
    test_support::write_file(remote / name, content);
  }
  write_large_file(remote / "big.bin", 12);
  server.adopt();
  write_config(config_with_webdav({tree_item("both", local, "web:/both", true)}, server.url(),
                                  R"(, "TransferLimitKB": "4096")"));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local / "big.bin.kvo-part"); }, 30s)) << log();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
  fs::remove(remote / "big.bin");
  start();
  EXPECT_TRUE(eventually([&] { return !fs::exists(local / "big.bin.kvo-part"); }, 30s)) << log();
  std::this_thread::sleep_for(3s);
  for (auto const& [name, content] : users) {
    EXPECT_EQ(test_support::read_file(local / name), content) << name << log();
    EXPECT_EQ(test_support::read_file(remote / name), content) << name;
  }
  EXPECT_FALSE(fs::exists(local / "big.bin"));
  EXPECT_EQ(terminate(), 0);
}

TEST_F(WebdavService, AFileTheServerRefusesFailsAloneAndABusyServerDeletesNothing) {
  fs::path const src = files / "src";
  test_support::write_file(src / "a.txt", "alpha");
  test_support::write_file(src / "x-refuse-500.txt", "refused");
  test_support::write_file(src / "b.txt", "beta");
  Item item = tree_item("push", src, "web:/backup", true, R"(, "syncDeletions": "true")");
  write_config(config_with_webdav({item}, server.url()));
  start();
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(server.root() / "backup/a.txt") &&
               fs::exists(server.root() / "backup/b.txt") && status_of("push")["errors"] == "2";
      },
      60s))
      << log();
  EXPECT_FALSE(fs::exists(server.root() / "backup/x-refuse-500.txt"));
  EXPECT_TRUE(fs::exists(src / "x-refuse-500.txt"));
  EXPECT_EQ(terminate(), 0);

  // The same folder behind an address that answers 503: the run is abandoned, both sides and
  // what the item remembers stay.
  auto const before = tree_of(src);
  auto const remote_before = remote_tree("backup");
  write_config(config_with_webdav({item}, server.url("busy")));
  start();
  ASSERT_TRUE(eventually([&] { return log_count("HTTP 503") >= 1; }, 60s)) << log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(tree_of(src), before);
  EXPECT_EQ(remote_tree("backup"), remote_before);
  EXPECT_EQ(terminate(), 0);

  write_config(config_with_webdav({item}, server.url()));
  start();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(tree_of(src), before) << log();
  EXPECT_TRUE(fs::exists(server.root() / "backup/a.txt"));
  EXPECT_EQ(terminate(), 0);
}

// A wrong password reads as a refused login of the named account, in the log and in the status,
// never as a folder that cannot be made.
TEST_F(WebdavService, AWrongPasswordReadsAsARefusedLoginOfTheAccount) {
  fs::path const src = files / "src";
  test_support::write_file(src / "a.txt", "alpha");
  std::string text = config_with_webdav({tree_item("push", src, "web:/backup")}, server.url());
  std::string const password = "\"password\": \"" + WebdavServer::password() + "\"";
  text.replace(text.find(password), password.size(), R"("password": "wrong")");
  write_config(text);
  start();
  ASSERT_TRUE(eventually([&] { return !status_of("push")["first_error"].empty(); }, 30s)) << log();
  std::string const error = status_of("push")["first_error"];
  EXPECT_NE(error.find("refused the login of account web: web:/backup"), std::string::npos)
      << error;
  EXPECT_NE(log().find("WebDAV account web: web:/backup"), std::string::npos) << log();
  EXPECT_EQ(log().find("Remote folder cannot be created"), std::string::npos) << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(WebdavService, NamesWithABackslashAreTheSameNameOnBothSides) {
  fs::path const local = files / "local";
  test_support::write_file(local / "mine\\a.txt", "mine");
  test_support::write_file(local / "same\\name.txt", "local version");
  test_support::write_file(server.root() / "both" / "theirs\\b.txt", "theirs");
  test_support::write_file(server.root() / "both" / "same\\name.txt", "server version");
  server.adopt();
  Item item = tree_item("both", local, "web:/both", true, R"(, "syncDeletions": "true")");
  write_config(config_with_webdav({item}, server.url()));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local / "theirs\\b.txt"); }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return remote_tree("both").count("mine\\a.txt") > 0; }, 60s))
      << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  std::map<std::string, std::string> const remote = remote_tree("both");
  EXPECT_EQ(test_support::read_file(local / "theirs\\b.txt"), "theirs");
  EXPECT_EQ(remote.at("mine\\a.txt"), "mine");
  // Neither version of the shared name is lost.
  auto const kept = [&](std::string const& content) {
    for (auto const& tree : {remote, tree_of(local)})
      for (auto const& [name, held] : tree)
        if (held == content) return true;
    return false;
  };
  EXPECT_TRUE(kept("server version")) << log();
  EXPECT_TRUE(kept("local version")) << log();
  EXPECT_EQ(terminate(), 0);
}

// Apache lists whatever names its disk holds, and a POSIX disk holds none that no listing can
// use (a "/", ".", ".." or an empty name): what it can hold is a name that is not UTF-8, which is
// skipped on both sides with its hint and never removed, and a name with a control character,
// which is a name like any other.
TEST_F(WebdavService, AServersNameThatIsNotUtf8IsSkippedAndKeptAndAControlCharacterIsAName) {
  fs::path const local = files / "local";
  fs::create_directories(local);
  test_support::write_file(server.root() / "both" / "fine.txt", "fine");
  test_support::write_file(server.root() / "both" / "bad\xff.txt", "not UTF-8");
  test_support::write_file(server.root() / "both" / "ctl\x01.txt", "control");
  server.adopt();
  Item item = tree_item("both", local, "web:/both", true, R"(, "syncDeletions": "true")");
  write_config(config_with_webdav({item}, server.url()));
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(local / "fine.txt"); }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return fs::exists(local / "ctl\x01.txt"); }, 60s)) << log();
  std::this_thread::sleep_for(4s);  // a few passes more
  EXPECT_EQ(tree_of(local),
            (std::map<std::string, std::string>{{"ctl\x01.txt", "control"}, {"fine.txt", "fine"}}));
  EXPECT_EQ(remote_tree("both").at("bad\xff.txt"), "not UTF-8");
  EXPECT_GT(log_count("Names that are not valid UTF-8 skipped"), 0u) << log();
  EXPECT_EQ(terminate(), 0);
}

// A large file that has been on the server a while comes down in pieces fetched at once, and
// arrives whole with its time.
TEST_F(WebdavService, ALargeFileAtRestComesDownInPieces) {
  test_support::ScopedEnv const small_pieces("PELLI_TEST_PIECED_FROM", "1048576");
  fs::path const remote = server.root() / "shared";
  write_large_file(remote / "big.bin", 5);
  fs::last_write_time(remote / "big.bin", fs::last_write_time(remote / "big.bin") - 3600s);
  test_support::write_file(remote / "small.txt", "small");
  server.adopt();
  fs::path const local = files / "local";
  fs::create_directories(local);
  write_config(config_with_webdav({tree_item("both", local, "web:/shared", true)}, server.url()));
  start();
  ASSERT_TRUE(eventually([&] { return tree_of(local) == remote_tree("shared"); }, 60s)) << log();
  EXPECT_TRUE(eventually([&] { return status_of("both")["errors"] == "0"; }, 60s)) << log();
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(fs::last_write_time(local / "big.bin")),
            std::chrono::floor<std::chrono::seconds>(fs::last_write_time(remote / "big.bin")));
  // Apache logs a request only after its answer has gone out.
  auto const pieces = [&] {
    std::istringstream in(test_support::read_file(server_dir.path() / "server" / "access.log"));
    int counted = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"GET /dav/shared/big.bin ") != std::string::npos &&
          line.find("\" 206 ") != std::string::npos)
        ++counted;
    return counted;
  };
  eventually([&] { return pieces() >= 3; });
  EXPECT_EQ(pieces(), 3) << log();
  EXPECT_EQ(terminate(), 0);
}

// The requests the server logged, taken as soon as `copies` files of the item's first pass are
// copied, so that a later pass adds none.
class WebdavRequestCount : public WebdavService {
 protected:
  std::vector<std::string> requests_after(std::size_t copies, std::string const& item) {
    EXPECT_TRUE(eventually([&] { return log_count("\tCopied") >= copies; }, 60s)) << log();
    std::istringstream in(test_support::read_file(server_dir.path() / "server" / "access.log"));
    EXPECT_TRUE(eventually([&] { return status_of(item)["errors"] == "0"; })) << log();
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  static std::string joined(std::vector<std::string> const& lines) {
    std::string text;
    for (std::string const& line : lines) text += line + "\n";
    return text;
  }
};

// A first upload of small files into new folders: the PUT per file, whose answer proves what
// arrived, a look at the time Apache stamped it with, which the item keeps, and a few requests per
// folder and per pass.
TEST_F(WebdavRequestCount, AFirstUploadSendsTwoRequestsPerSmallFile) {
  fs::path const src = files / "src";
  std::size_t const count = write_small_files(src, 12);
  Item item = tree_item("push", src, "web:/backup");
  write_config(config_with_webdav({item}, server.url()));
  start();
  std::vector<std::string> const requests = requests_after(count, "push");
  // 4 folders below the root, each looked for or made, and listed by a later pass.
  EXPECT_LE(requests.size(), 2 * count + 4 * 4 + 4) << joined(requests) << log();
  EXPECT_TRUE(eventually([&] { return remote_tree("backup") == tree_of(src); })) << log();
  EXPECT_EQ(terminate(), 0);
}

// A first download of small files: the listing describes each file, and the GET's own answer
// verifies what arrived.
TEST_F(WebdavRequestCount, AFirstDownloadSendsOneRequestPerSmallFile) {
  constexpr std::size_t count = 20;
  for (std::size_t i = 0; i < count; ++i)
    test_support::write_file(server.root() / "shared" / ("f" + std::to_string(i)),
                             "data " + std::to_string(i));
  server.adopt();
  fs::path const local = files / "local";
  fs::create_directories(local);
  Item item = tree_item("both", local, "web:/shared", true);
  write_config(config_with_webdav({item}, server.url()));
  start();
  std::vector<std::string> const requests = requests_after(count, "both");
  EXPECT_LE(requests.size(), count + 12) << joined(requests) << log();
  EXPECT_EQ(tree_of(local), remote_tree("shared")) << log();
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
