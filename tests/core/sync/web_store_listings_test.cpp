// A tree item whose target is a web store asks the store for each folder's listing once per pass,
// whatever the visits of the folder (its subfolders, its files, the files only the target has,
// the check of the root) need of it. Counted in the request log of the loopback OneDrive.
#include <map>
#include <string>

#include "../cloud/test_endpoints.h"
#include "core/config/Config.h"
#include "support/fake_store.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;

constexpr char ACCOUNT[] = "listings_drive";

class WebStoreListings : public TreeItem {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << "the loopback OneDrive did not start";
    ASSERT_TRUE(cloud_test::endpoints_at(server_.address()));
    KVO_Core::SshAccount account;
    account.set_name(ACCOUNT);
    account.kind = KVO_Core::SshAccount::OneDrive;
    account.set_password("refresh-token");
    account.url = server_.address("/v1.0");
    KVO_Core::Config::instance()->add(account, true);
    fs::create_directories(store() / "t");
  }
  void TearDown() override {
    auto const all = KVO_Core::Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == ACCOUNT) {
        KVO_Core::Config::instance()->remove_ssh_account(i);
        break;
      }
  }

  KVO_Core::SyncItem remote_item(KVO_Core::SyncFlags const& flags) const {
    KVO_Core::SyncItem made = item(flags);
    return KVO_Core::SyncItem(made.name, made.type, w(src),
                              Utilities::util::string_to_wstring(std::string(ACCOUNT) + ":/t"), L"",
                              {}, flags, {});
  }

  // Folder below the store's root -> listing requests since the last call.
  std::map<std::string, int> listings() const {
    std::map<std::string, int> counted;
    std::string const children = ":/children";
    for (std::string const& line : server_.requests()) {
      if (line.find("\"GET\"") == std::string::npos) continue;
      std::size_t const end = line.find(children);
      std::size_t const start = line.find("/drive/root:");
      if (end == std::string::npos || start == std::string::npos || start > end) continue;
      std::size_t const from = start + std::string("/drive/root:").size();
      ++counted[line.substr(from, end - from)];
    }
    server_.forget_requests();
    return counted;
  }

  fs::path store() const { return server_.root(); }

 private:
  test_support::TempDir home_;
  test_support::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  test_support::FakeStore server_{dir / "server", "onedrive"};
};

TEST_F(WebStoreListings, EachFolderIsListedOncePerPass) {
  struct Case {
    char const* name;
    bool two_way;
  } const cases[] = {{"mirror", false}, {"two-way", true}};
  std::map<std::string, int> const once{{"/t", 1}, {"/t/a", 1}, {"/t/a/b", 1}, {"/t/c", 1}};
  std::map<std::string, int> const root_only{{"/t", 1}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(store() / "t");
    fs::remove(state_file);
    fs::create_directories(store() / "t");
    fill(src, {{"top.txt", "top"},
               {"a/one.txt", "one"},
               {"a/b/two.txt", "two"},
               {"a/b/three.txt", "three"},
               {"c/four.txt", "four"}});
    KVO_Core::SyncFlags flags;
    flags.syncDeletions = !c.two_way;
    flags.twoWaySync = c.two_way;
    KVO_Core::SyncItem const it = remote_item(flags);
    listings();

    ASSERT_TRUE(run(it).ran);
    EXPECT_TRUE(report.errors.empty());
    // A two-way item does not look into the target's folders it makes in its first pass.
    std::map<std::string, int> const first = c.two_way ? root_only : once;
    EXPECT_EQ(listings(), first) << "the first pass, which makes every folder";
    EXPECT_EQ(snapshot(store() / "t"), snapshot(src));

    // A file that only the target has: one the mirror wrote and the source lost is deleted by
    // it; one another client wrote is copied back by the two-way item.
    if (c.two_way) {
      test_support::write_file(store() / "t" / "a" / "b" / "only.txt", "only");
    } else {
      test_support::write_file(src / "a" / "b" / "only.txt", "only");
      ASSERT_TRUE(run(it).ran);
      listings();
      fs::remove(src / "a" / "b" / "only.txt");
    }
    ASSERT_TRUE(run(it).ran);
    EXPECT_TRUE(report.errors.empty());
    EXPECT_EQ(listings(), once) << "a pass with a file only in the target";
    EXPECT_EQ(fs::exists(store() / "t" / "a" / "b" / "only.txt"), c.two_way);
    EXPECT_EQ(fs::exists(src / "a" / "b" / "only.txt"), c.two_way);

    ASSERT_TRUE(run(it).ran);
    EXPECT_EQ(listings(), once) << "a pass without a change";
    EXPECT_EQ(snapshot(store() / "t"), snapshot(src));
  }
}

}  // namespace
