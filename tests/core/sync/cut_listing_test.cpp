// A two-way item whose WebDAV folder the server lists only in part, saying so with a 507 for the
// folder, or whose root's listing fails now and then: every pass ends that folder's part with an
// error, deletes nothing on either side and forgets nothing it remembers, however its copies and
// listings meet in time.
#include <cstdint>
#include <string>

#include "core/config/Config.h"
#include "support/hostile_http.h"
#include "support/webdav_server.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;

constexpr char ACCOUNT[] = "cut_dav";

class CutListing : public TreeItem {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << "the loopback Apache did not start";
    fs::create_directories(server_.root() / "both");
    server_.adopt();
    use_address(server_.url());
  }
  void TearDown() override { drop_account(); }

  // The account on `url`, in place of the one before.
  void use_address(std::string const& url) {
    drop_account();
    KVO_Core::SshAccount account;
    account.set_name(ACCOUNT);
    account.set_user(test_support::WebdavServer::user());
    account.set_password(test_support::WebdavServer::password());
    account.url = url;
    KVO_Core::Config::instance()->add(account, true);
  }

  static void drop_account() {
    auto const all = KVO_Core::Config::instance()->ssh_accounts_snapshot();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i].name() == ACCOUNT) {
        KVO_Core::Config::instance()->remove_ssh_account(i);
        return;
      }
  }

  KVO_Core::SyncItem two_way_item() const {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    flags.syncDeletions = true;
    KVO_Core::SyncItem const made = item(flags);
    return KVO_Core::SyncItem(made.name, made.type, w(src),
                              Utilities::util::string_to_wstring(std::string(ACCOUNT) + ":/both"),
                              L"", {}, flags, {});
  }

  test_support::WebdavServer const& server() const { return server_; }

 private:
  test_support::WebdavServer server_{dir / "server"};
};

// Thirty passes a case, with copies under way beside the folder in question: its listing cut at
// the item's root, cut at a folder below it, cut at a folder deleted here that another client
// added a file to there (the folder there must not go, with that file, as an emptied one), cut
// after a refused listing of the root, and the server's own listing of a root emptied behind the
// item's back after a refused one (the guard against an emptied side must hold whichever listing
// of the pass the root's check got).
TEST_F(CutListing, ConcurrencyAListingTheServerSaysIsCutDeletesAndForgetsNothing) {
  enum class Change { None, DeletedHere, EmptiedThere };
  struct Case {
    char const* name;
    char const* folder;  // below the item's root; empty for the root itself
    char const* mode;
    std::uint64_t refused;  // listings of the folder refused with 500 before each answered one
    Change change;          // made to the folder before the passes
  } const cases[] = {
      {"root", "", "cut-listing", 0, Change::None},
      {"subfolder", "/docs", "cut-listing", 0, Change::None},
      {"subfolder deleted here", "/docs", "cut-listing", 0, Change::DeletedHere},
      {"root after a refusal", "", "cut-listing", 1, Change::None},
      {"emptied root after a refusal", "", "flaky-listing", 1, Change::EmptiedThere},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src);
    fs::remove_all(server().root() / "both");
    fs::remove(state_file);
    fs::create_directories(server().root() / "both");
    server().adopt();
    use_address(server().url());
    fill(src, {{"a.txt", "alpha"},
               {"b.txt", "beta"},
               {"docs/a.txt", "docs alpha"},
               {"docs/c.txt", "docs gamma"},
               {"docs/deeper/d.txt", "docs delta"},
               {"other/e.txt", "epsilon"}});
    KVO_Core::SyncItem const it = two_way_item();
    ASSERT_TRUE(run(it).ran);
    ASSERT_TRUE(report.errors.empty());
    ASSERT_EQ(snapshot(server().root() / "both"), snapshot(src));
    bool const emptied = c.change == Change::EmptiedThere;
    if (emptied) {
      fs::remove_all(server().root() / "both");
      fs::create_directories(server().root() / "both");
    }
    if (c.change == Change::DeletedHere) {
      fs::remove_all(src / "docs");
      test_support::write_file(server().root() / "both/docs/theirs.txt", "theirs");
    }
    server().adopt();
    Tree const local = snapshot(src);
    Tree const remote = snapshot(server().root() / "both");
    Tree expected = local;

    test_support::HostileHttp const proxy(dir / "proxy" / c.name, c.mode, server().port(),
                                          c.refused, "/dav/both" + std::string(c.folder));
    ASSERT_TRUE(proxy.started());
    use_address("http://127.0.0.1:" + std::to_string(proxy.port()) + "/dav/");
    for (int pass = 0; pass < 30; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      // New files beside the folder and in a folder listed whole keep copies under way while it
      // is walked.
      for (int n = pass * 4; n < pass * 4 + 4; ++n) {
        std::string const name = (n % 2 ? "other/new-" : "new-") + std::to_string(n) + ".txt";
        test_support::write_file(src / name, numbered_content(n));
        expected[name] = numbered_content(n);
      }
      ASSERT_TRUE(run(it).ran);
      EXPECT_FALSE(report.errors.empty()) << "a pass that could not list a folder read as whole";
      for (auto const& [name, content] : local)
        ASSERT_TRUE(fs::exists(src / name)) << name << " was deleted here";
      for (auto const& [name, content] : remote)
        ASSERT_TRUE(fs::exists(server().root() / "both" / name)) << name << " was deleted there";
    }

    // The whole listing again: what the item remembers of the folder still pairs its files, so
    // no pair is taken for a new one on both sides (which would leave conflict copies); the
    // folder deleted here goes there but for the other client's file, which comes here. An
    // emptied root is refused again.
    use_address(server().url());
    ASSERT_TRUE(run(it).ran);
    EXPECT_EQ(report.errors.empty(), !emptied);
    if (c.change == Change::DeletedHere) {
      expected["docs"] = "/";
      expected["docs/theirs.txt"] = "theirs";
    }
    EXPECT_EQ(snapshot(src), expected);
    if (!emptied) {
      EXPECT_EQ(snapshot(server().root() / "both"), expected);
    }
  }
}

}  // namespace
