// Classifying a pair: the time rule and its tolerance, whole seconds with a remote side, the
// order of the rules, and the progress message of a long content comparison.
#include "core/sync/decide/FileDifference.h"

#include "engine_fixture.h"

namespace {

using namespace engine_test;
using KVO_Core::CompareItem;
using KVO_Core::CompareItems;
using KVO_Core::FileDifference;
using KVO_Core::SSHPATH;
using Result = FileDifference::Result;

CompareItems time_only() {
  CompareItems items;
  items.items = {CompareItem::Time};
  return items;
}

TEST(FileDifference, ToleranceBoundIsInclusiveAndRemoteTimesAreWholeSeconds) {
  FileDifference local(L"s", L"t", time_only(), SSHPATH::None, false, nullptr, false);
  EXPECT_FALSE(local.newer(at(2), at(0)));
  EXPECT_TRUE(local.newer(at(2.000000001), at(0)));
  FileDifference remote(L"s", L"t", time_only(), SSHPATH::Target, false, nullptr, false);
  EXPECT_FALSE(remote.newer(at(2.9), at(0)));
  EXPECT_TRUE(remote.newer(at(3), at(0)));
  // Times near the ends of the clock do not overflow.
  auto const far = fs::file_time_type::max();
  auto const early = fs::file_time_type::min();
  EXPECT_TRUE(local.newer(far, early));
  EXPECT_FALSE(local.newer(early, far));
}

TEST(FileDifference, RemoteSideTradesTheContentTestForSizeAndTime) {
  FileDifference d(L"s", L"acct:/t", CompareItems{}, SSHPATH::Target, false, nullptr, false);
  EXPECT_FALSE(d.items.content());
  EXPECT_TRUE(d.items.size());
  EXPECT_TRUE(d.items.time());
  FileDifference encrypted(L"s", L"t", CompareItems{}, SSHPATH::None, false, nullptr, true);
  EXPECT_FALSE(encrypted.items.content());
  EXPECT_TRUE(encrypted.items.time());
}

struct Case {
  char const* name;
  std::optional<std::string> source;
  std::optional<std::string> target;
  bool two_way;
  Result expected;
};

TEST(FileDifference, ClassifiesRealPairs) {
  for (Case const& c : std::vector<Case>{
           {"neither", {}, {}, false, Result::NeitherExists},
           {"only source", "a", {}, true, Result::DestNotExists},
           {"only target", {}, "a", true, Result::SourceNotExits},
           {"different sizes under the content test", "a", "abc", false, Result::SourceModified},
           {"same size, same time, different content, two-way", "abc", "abd", true,
            Result::ContentConflict},
       }) {
    test_support::TempDir dir;
    if (c.source) put(dir / "s", *c.source, 0);
    if (c.target) put(dir / "t", *c.target, 0);
    FileDifference d(w(dir / "s"), w(dir / "t"), CompareItems{}, SSHPATH::None, c.two_way, nullptr,
                     false);
    d();
    EXPECT_EQ(d.result, c.expected) << c.name;
  }
}

TEST(FileDifference, UnreadableSidesKeepTheFirstText) {
  test_support::TempDir dir;
  fs::create_directories(dir / "s");
  fs::create_directories(dir / "t");
  FileDifference d(w(dir / "s"), w(dir / "t"), CompareItems{}, SSHPATH::None, false, nullptr,
                   false);
  d();
  EXPECT_EQ(d.result, Result::SourceNotReadable);
  EXPECT_NE(d.error_text.find(w(dir / "s")), std::wstring::npos);
  EXPECT_EQ(d.error_text.find(w(dir / "t")), std::wstring::npos);
}

// A one-way pair onto a store that stamps uploads with its own clock: while the target shows the
// stamp its last copy left, the source alone decides; a target changed since is compared as any
// other, so a newer one stays protected.
TEST(FileDifference, ATargetAsSentLeavesTheDecisionToTheSource) {
  KVO_Core::SentFile const sent{5, at(0), 5, at(100)};
  struct SentCase {
    char const* name;
    std::uint64_t source_size;
    double source_time;
    std::uint64_t target_size;
    double target_time;
    bool with_record;
    bool encrypted;
    Result expected;
    bool outdated;
  } const cases[] = {
      {"nothing changed", 5, 0, 5, 100, true, false, Result::Equal, false},
      // The source against its own earlier reading: a second later is an edit, tolerance or not.
      {"source rewritten within the tolerance", 5, 2, 5, 100, true, false, Result::SourceModified,
       false},
      {"source rewritten within the same second", 5, 0.4, 5, 100, true, false,
       Result::SourceModified, false},
      {"source replaced, same size, older", 5, -50, 5, 100, true, false, Result::SourceModified,
       false},
      {"source replaced, other size, older", 7, -50, 5, 100, true, false, Result::SourceModified,
       false},
      {"target rewritten a second later", 5, 0, 5, 101, true, false, Result::DestModified, true},
      {"target rewritten with another size", 5, 0, 6, 100, true, false, Result::DestModified, true},
      {"encryption switched on since the copy", 5, 0, 5, 100, true, true, Result::SourceModified,
       false},
      {"no record", 5, -50, 5, 100, false, false, Result::DestModified, false},
  };
  for (SentCase const& c : cases) {
    FileDifference d(L"s", L"acct:/t", CompareItems{}, SSHPATH::Target, false, nullptr,
                     c.encrypted);
    if (c.with_record) d.sent = sent;
    d.source_size = c.source_size;
    d.source_mtime = at(c.source_time);
    d.dest_size = c.target_size;
    d.dest_mtime = at(c.target_time);
    using Side = FileDifference::Side;
    EXPECT_EQ(d.result_of(Side::Present, Side::Present), c.expected) << c.name;
    EXPECT_EQ(d.sent_outdated, c.outdated) << c.name;
  }
}

// A two-way pair against its remembered state: each side is held to the time remembered for that
// same side, exactly where it is local and to the second on a store. An edit a moment after the
// last pass is a one-side change (copied), never equal and never a conflict.
TEST(FileDifference, ASideIsComparedWithItsOwnRememberedTimeWithoutTheTolerance) {
  KVO_Core::FileState const base{5, at(10), at(10), std::nullopt};
  struct BaseCase {
    char const* name;
    SSHPATH ssh;
    double source_time;
    double target_time;
    Result expected;
  } const cases[] = {
      {"local, both as remembered", SSHPATH::None, 10, 10, Result::Equal},
      {"local source a second later", SSHPATH::None, 11, 10, Result::SourceModified},
      {"local target a nanosecond later", SSHPATH::None, 10, 10.000000001, Result::DestModified},
      // Older than the pass left it: an older copy put back, never taken over the other side.
      {"local source a second earlier", SSHPATH::None, 9, 10, Result::BothModified},
      {"local target a nanosecond earlier", SSHPATH::None, 10, 9.999999999, Result::BothModified},
      {"remote target a second earlier", SSHPATH::Target, 10, 9, Result::BothModified},
      {"remote target within its second", SSHPATH::Target, 10, 10.6, Result::Equal},
      {"remote target a second later", SSHPATH::Target, 10, 11, Result::DestModified},
      {"remote source two seconds later", SSHPATH::Source, 12, 10, Result::SourceModified},
  };
  for (BaseCase const& c : cases) {
    FileDifference d(L"s", L"t", time_only(), c.ssh, true, &base, false);
    d.source_size = 5;
    d.dest_size = 5;
    d.source_mtime = at(c.source_time);
    d.dest_mtime = at(c.target_time);
    EXPECT_EQ(d.compare_with_base(), c.expected) << c.name;
  }
}

TEST(FileDifference, LongContentComparisonPublishesProgress) {
  test_support::TempDir dir;
  RecordingSink sink;
  for (std::size_t size : {std::size_t{1000000}, std::size_t{1000001}}) {
    put(dir / "s", std::string(size, 'x'), 0);
    put(dir / "t", std::string(size, 'x'), 0);
    FileDifference d(w(dir / "s"), w(dir / "t"), CompareItems{}, SSHPATH::None, false, nullptr,
                     false);
    d();
    EXPECT_EQ(d.result, Result::Equal);
  }
  EXPECT_EQ(sink.messages.size(), 1u);
}

}  // namespace
