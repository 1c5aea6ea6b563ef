// A remote target's generations are counted, kept and removed through its account, folder by
// folder, as a local target's are on the file system; a replaced file becomes one only once its
// replacement is complete.
#include <atomic>
#include <map>
#include <set>
#include <string>

#include "core/config/Config.h"
#include "core/remote/RemoteOps.h"
#include "core/sync/sides/RemotePlace.h"
#include "core/versions/Generations.h"
#include "core/versions/MadeVersions.h"
#include "core/versions/PruneTarget.h"
#include "engine_fixture.h"
#include "support/hostile_http.h"
#include "support/webdav_server.h"
#include "tree_fixture.h"

namespace {

using namespace KVO_Core;
namespace fs = std::filesystem;

constexpr char ACCOUNT[] = "generations_dav";

class RemoteGenerations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    use_address(server_.url());
  }
  void TearDown() override {
    auto const all = Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == ACCOUNT) {
        Config::instance()->remove_ssh_account(i);
        break;
      }
  }

  // Files below the served folder, handed to the server.
  void files(std::initializer_list<char const*> relatives) {
    for (char const* relative : relatives) test_support::write_file(data() / relative, "");
    server_.adopt();
  }
  // The same, as versions the item made.
  void versions(std::initializer_list<char const*> relatives) {
    files(relatives);
    for (char const* relative : relatives)
      made_.made(L"generations_dav:/t/" + engine_test::w(relative), 0);
  }
  std::set<std::string> names_in(std::string const& relative) const {
    std::set<std::string> names;
    for (auto const& entry : fs::directory_iterator(data() / relative))
      names.insert(entry.path().filename().string());
    return names;
  }
  fs::path data() const { return server_.root() / "t"; }
  SyncItem item(SyncItemType type, std::wstring const& target, std::uint16_t keep) const {
    SyncItem made(L"item", type, engine_test::w(source_.path()), target, L"");
    made.flags.fatherSonPrinciple = true;
    made.flags.maxGenerations = keep;
    return made;
  }

  // The account on `url`, in place of the one before.
  void use_address(std::string const& url) {
    TearDown();
    SshAccount account;
    account.set_name(ACCOUNT);
    account.set_user(test_support::WebdavServer::user());
    account.set_password(test_support::WebdavServer::password());
    account.url = url;
    Config::instance()->add(account, true);
  }

  std::atomic<bool> const go{false};
  RemotePlace const side{L"generations_dav:/t"};

 private:
  test_support::TempDir dir_;
  test_support::TempDir source_;
  generations::MadeVersions made_{dir_.path() / "item.versions"};
  generations::UsingMadeVersions in_use_{made_};

 protected:
  test_support::WebdavServer server_{dir_.path() / "server"};
};

TEST_F(RemoteGenerations, TheNewestAreKeptInEveryFolderOfATree) {
  files({"a.txt", "note.bak.x", "a.txt.bak.9"});
  versions({"a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.3", "a.txt.bak.4", "sub/b.txt.bak.1",
            "sub/b.txt.bak.2", "sub/b.txt.bak.3"});
  SyncItem const tree = item(SyncItemType::Tree, L"generations_dav:/t", 2);
  EXPECT_EQ(generations::prune_target(tree, side.generation_storage(), go), 3u);
  EXPECT_EQ(names_in(""), (std::set<std::string>{"a.txt", "a.txt.bak.3", "a.txt.bak.4",
                                                 "a.txt.bak.9", "note.bak.x", "sub"}));
  EXPECT_EQ(names_in("sub"), (std::set<std::string>{"b.txt.bak.2", "b.txt.bak.3"}));
}

TEST_F(RemoteGenerations, ASingleFileTargetCountsItsGenerationsBesideIt) {
  files({"a.txt", "a.txt.bak.5"});
  versions({"a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.7", "b.txt.bak.1", "b.txt.bak.2"});
  generations::Storage const& generations = side.generation_storage();
  EXPECT_EQ(generations::next(L"generations_dav:/t/a.txt", generations),
            L"generations_dav:/t/a.txt.bak.8");
  SyncItem const file = item(SyncItemType::File, L"generations_dav:/t/a.txt", 1);
  EXPECT_EQ(generations::prune_target(file, generations, go), 2u);
  EXPECT_EQ(names_in(""), (std::set<std::string>{"a.txt", "a.txt.bak.5", "a.txt.bak.7",
                                                 "b.txt.bak.1", "b.txt.bak.2"}));
  generations::prune(L"generations_dav:/t/b.txt", generations, 1);
  EXPECT_EQ(names_in(""),
            (std::set<std::string>{"a.txt", "a.txt.bak.5", "a.txt.bak.7", "b.txt.bak.2"}));
}

// A one-way item keeping versions replaces a file on the WebDAV server: while the new file is
// uploaded the old one stays under its name, an upload broken mid-way (the connection reset
// after 1 MiB of its body) leaves it there with no version and no staging file, and a complete
// one makes it the first version.
TEST_F(RemoteGenerations, AReplacedFileKeepsItsNameUntilItsReplacementIsComplete) {
  test_support::TempDir work;
  fs::path const src = work / "src";
  std::string const fresh(3 << 20, 'n');
  test_support::write_file(src / "big.bin", fresh);
  // Each file of the served folder as "old", "new" or its size; Apache's own temporary files
  // are the server's affair.
  auto const served = [&] {
    std::map<std::string, std::string> files;
    for (auto const& entry : fs::directory_iterator(data())) {
      std::string const name = entry.path().filename().string();
      if (name.starts_with(".davfs.tmp")) continue;
      std::string const content = test_support::read_file(entry.path());
      files[name] = content == "old"   ? "old"
                    : content == fresh ? "new"
                                       : std::to_string(content.size()) + " bytes";
    }
    return files;
  };
  SyncFlags flags;
  flags.fatherSonPrinciple = true;
  flags.maxGenerations = 5;
  SyncItem const pushing(L"item", SyncItemType::Tree, engine_test::w(src), L"generations_dav:/t",
                         L"", {}, flags, {});
  test_support::HostileHttp const breaking(work / "relay", "reset", server_.port(), 1 << 20);
  ASSERT_TRUE(breaking.started());
  struct Case {
    char const* name;
    std::string url;
    std::map<std::string, std::string> after;
  } const cases[] = {
      {"broken",
       "http://127.0.0.1:" + std::to_string(breaking.port()) + "/dav/",
       {{"big.bin", "old"}}},
      {"complete", server_.url(), {{"big.bin", "new"}, {"big.bin.bak.1", "old"}}},
  };
  engine_test::Running const running;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    use_address(c.url);
    test_support::write_file(data() / "big.bin", "old");
    fs::last_write_time(data() / "big.bin", engine_test::at(0));
    server_.adopt();
    // Looks at the served folder while the upload runs, and those that found no old file.
    std::size_t looks = 0;
    std::size_t old_missing = 0;
    engine_test::RecordingSink sink;
    sink.on_bytes = [&](std::uint64_t bytes) {
      if (bytes == 0) return;
      ++looks;
      if (served()["big.bin"] != "old") ++old_missing;
    };
    SyncReport report;
    std::uint64_t count = 0;
    {
      SyncReportGuard const guard(&report);
      ItemRunOptions options;
      options.state_file = work / "state" / (std::string(c.name) + ".tsv");
      ASSERT_TRUE(run_item(pushing, count, options).ran);
    }
    EXPECT_GT(looks, 0u);
    EXPECT_EQ(old_missing, 0u) << "of " << looks << " looks during the upload";
    EXPECT_EQ(served(), c.after);
    EXPECT_EQ(report.errors.empty(), c.after.size() > 1);
  }
}

}  // namespace
