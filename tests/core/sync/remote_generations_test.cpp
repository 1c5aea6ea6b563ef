// A remote target's generations are counted, kept and removed through its account, folder by
// folder, as a local target's are on the file system.
#include <atomic>
#include <set>
#include <string>

#include "core/config/Config.h"
#include "core/remote/RemoteOps.h"
#include "core/sync/sides/RemotePlace.h"
#include "core/versions/Generations.h"
#include "core/versions/PruneTarget.h"
#include "engine_fixture.h"
#include "support/webdav_server.h"

namespace {

using namespace KVO_Core;
namespace fs = std::filesystem;

constexpr char ACCOUNT[] = "generations_dav";

class RemoteGenerations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started());
    SshAccount account;
    account.set_name(ACCOUNT);
    account.set_user(test_support::WebdavServer::user());
    account.set_password(test_support::WebdavServer::password());
    account.url = server_.url();
    Config::instance()->add(account, true);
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

  std::atomic<bool> const go{false};
  RemotePlace const side{L"generations_dav:/t"};

 private:
  test_support::TempDir dir_;
  test_support::TempDir source_;
  test_support::WebdavServer server_{dir_.path() / "server"};
};

TEST_F(RemoteGenerations, TheNewestAreKeptInEveryFolderOfATree) {
  files({"a.txt", "a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.3", "a.txt.bak.4", "note.bak.x",
         "sub/b.txt.bak.1", "sub/b.txt.bak.2", "sub/b.txt.bak.3"});
  SyncItem const tree = item(SyncItemType::Tree, L"generations_dav:/t", 2);
  EXPECT_EQ(generations::prune_target(tree, side.generation_storage(), go), 3u);
  EXPECT_EQ(names_in(""),
            (std::set<std::string>{"a.txt", "a.txt.bak.3", "a.txt.bak.4", "note.bak.x", "sub"}));
  EXPECT_EQ(names_in("sub"), (std::set<std::string>{"b.txt.bak.2", "b.txt.bak.3"}));
}

TEST_F(RemoteGenerations, ASingleFileTargetCountsItsGenerationsBesideIt) {
  files({"a.txt", "a.txt.bak.1", "a.txt.bak.2", "a.txt.bak.7", "b.txt.bak.1", "b.txt.bak.2"});
  generations::Storage const& generations = side.generation_storage();
  EXPECT_EQ(generations::next(L"generations_dav:/t/a.txt", generations),
            L"generations_dav:/t/a.txt.bak.8");
  SyncItem const file = item(SyncItemType::File, L"generations_dav:/t/a.txt", 1);
  EXPECT_EQ(generations::prune_target(file, generations, go), 2u);
  EXPECT_EQ(names_in(""),
            (std::set<std::string>{"a.txt", "a.txt.bak.7", "b.txt.bak.1", "b.txt.bak.2"}));
  generations::prune(L"generations_dav:/t/b.txt", generations, 1);
  EXPECT_EQ(names_in(""), (std::set<std::string>{"a.txt", "a.txt.bak.7", "b.txt.bak.2"}));
}

}  // namespace
