// A one-way backup onto the loopback Apache, which stamps every upload with its own clock: a
// source replaced by other content with an older date reaches the server, a pass with nothing
// changed copies nothing, and a file changed on the server since the upload stays protected. Each
// pass is a new run that reads what the last one kept in the item's state file.
#include "core/remote/RemoteOps.h"
#include "core/sync/decide/SyncPlan.h"
#include "sides_fixture.h"

namespace {

using namespace engine_test;
using sides_test::WebdavSide;

struct Variant {
  char const* name;
  char const* folder;
  bool deletions;
  bool moves_tracked;
};

void PrintTo(Variant const& variant, std::ostream* out) { *out << variant.name; }

class UnkeptTimes : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override { ASSERT_EQ(store_.problem(), ""); }

  std::wstring target() const {
    return store_.root() + L"/" + Utilities::util::string_to_wstring(GetParam().folder);
  }
  KVO_Core::SyncItem item() const {
    KVO_Core::SyncFlags flags;
    flags.syncDeletions = GetParam().deletions;
    flags.trackMoves = GetParam().moves_tracked;
    return KVO_Core::SyncItem(L"item", KVO_Core::SyncItemType::Tree, w(source_.path()), target(),
                              L"", KVO_Core::Exclusions{}, flags, {});
  }
  // One pass without an error: the number of files it copied, or for a preview the steps it
  // planned.
  std::uint64_t pass(KVO_Core::SyncType type = KVO_Core::SyncType::Once) {
    KVO_Core::SyncReport report;
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::SyncPlan plan;
    KVO_Core::SyncPlanGuard planning(type == KVO_Core::SyncType::Preview ? &plan : nullptr);
    KVO_Core::ItemRunOptions options;
    options.type = type;
    options.state_file = state_.path() / "item.tsv";
    std::uint64_t count = 0;
    EXPECT_TRUE(KVO_Core::run_item(item(), count, options).ran);
    EXPECT_TRUE(report.errors.empty());
    return type == KVO_Core::SyncType::Preview ? plan.count() : count;
  }
  std::string on_server(std::string const& relative) {
    fs::path const local = download_.path() / "copy";
    fs::remove(local);
    std::wstring const remote = target() + L"/" + Utilities::util::string_to_wstring(relative);
    if (KVO_Core::copy_ssh_to_fs(remote, w(local)) != KVO_Core::CopyResult::Done) return "?";
    return test_support::read_file(local);
  }
  // Another client's upload.
  void put_on_server(std::string const& relative, std::string const& content) {
    fs::path const local = download_.path() / "theirs";
    test_support::write_file(local, content);
    std::wstring const remote = target() + L"/" + Utilities::util::string_to_wstring(relative);
    ASSERT_EQ(KVO_Core::copy_fs_to_ssh(w(local), remote), KVO_Core::CopyResult::Done);
  }
  fs::path source(std::string const& relative) const { return source_.path() / relative; }

 private:
  Running running_;
  test_support::TempDir source_;
  test_support::TempDir state_;
  test_support::TempDir download_;
  WebdavSide store_;
};

TEST_P(UnkeptTimes, AnOlderReplacementIsUploadedAndAServerEditIsNot) {
  LogLines log;
  put(source("docs/a.txt"), "version 1", 0);
  put(source("b.txt"), "bee", 0);
  ASSERT_EQ(pass(), 2u);
  EXPECT_EQ(pass(KVO_Core::SyncType::Preview), 0u);
  EXPECT_EQ(pass(), 0u) << "a pass with nothing changed copied again";
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "target_newer"), 0u);

  // Restored from an archive: other content, dated before the copy on the server, once with the
  // same size and once with another.
  put(source("docs/a.txt"), "version 2", -500);
  put(source("b.txt"), "an older bee", -500);
  EXPECT_EQ(pass(KVO_Core::SyncType::Preview), 2u);
  EXPECT_EQ(on_server("docs/a.txt"), "version 1") << "a preview wrote";
  EXPECT_EQ(pass(), 2u);
  EXPECT_EQ(on_server("docs/a.txt"), "version 2");
  EXPECT_EQ(on_server("b.txt"), "an older bee");
  EXPECT_EQ(pass(), 0u);

  // Changed on the server after the upload: neither this source nor a later one replaces it.
  put_on_server("docs/a.txt", "edited on the server");
  put(source("docs/a.txt"), "version 3", -400);
  EXPECT_EQ(pass(), 0u);
  put(source("docs/a.txt"), "version 4", -300);
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(on_server("docs/a.txt"), "edited on the server");
  EXPECT_EQ(log.count(Utilities::LogLevel::Warning, "target_newer_not_copied_remote"), 1u);
  EXPECT_EQ(on_server("b.txt"), "an older bee");
}

INSTANTIATE_TEST_SUITE_P(OneWay, UnkeptTimes,
                         ::testing::Values(Variant{"Plain", "plain", false, false},
                                           Variant{"SyncingDeletions", "deletions", true, false},
                                           Variant{"TrackingMoves", "moves", false, true}),
                         [](auto const& info) { return std::string(info.param.name); });

}  // namespace
