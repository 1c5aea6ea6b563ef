// What a pass learned of a remote side's folders answers for a path only where nothing the pass
// did since may have changed it: a listing taken while a copy to a path is under way (after the
// copy touched it, before its verification looks at it) is no answer for that path.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/sides/ListedNames.h"

namespace {

using KVO_Core::EntryKind;
using KVO_Core::ListedNames;
using KVO_Core::PlaceEntry;

std::wstring const folder = L"phone:/files/p";
std::filesystem::file_time_type const when{std::chrono::seconds(1700000000)};

std::vector<PlaceEntry> entries(std::vector<std::wstring> const& names) {
  std::vector<PlaceEntry> listed;
  for (std::wstring const& name : names) listed.push_back({name, EntryKind::File, 6});
  return listed;
}

TEST(ListedNames, APathTouchedBeforeAListingOfItsFolderIsAskedOfTheServer) {
  struct Case {
    char const* what;
    std::vector<std::wstring> shown;  // what the listing showed, the copy's staging file perhaps
    bool described;                   // the listing described the path with its time
  };
  Case const cases[] = {
      {"not shown yet", {L"x.kvo-part"}, false},
      {"shown with its old size and time", {L"x"}, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ListedNames known;
    known.touched(folder + L"/x");  // the copy to x begins
    known.listed(folder, entries(c.shown), true);
    if (c.described) known.described(folder + L"/x", 5, when);
    known.described(folder + L"/other", 4, when);
    // The copy's verification looks at x: the server is asked.
    EXPECT_FALSE(known.take_missing(folder + L"/x"));
    EXPECT_FALSE(known.take_described(folder + L"/x"));
    // The listing still answers for what the pass did not touch.
    EXPECT_TRUE(known.take_missing(folder + L"/y"));
    EXPECT_TRUE(known.take_described(folder + L"/other"));
    EXPECT_TRUE(known.names_known(folder));
  }
}

}  // namespace
