// The walks' admission rule: exclusions leave any entry out, the wildcard all but folders.
#include "core/sync/pass/EntryFilter.h"

#include <gtest/gtest.h>

namespace {

using KVO_Core::EntryKind;

// One table row: the name becomes the test's name suffix, then the wildcard, the entry's name and
// kind, and whether the filter should admit it.
struct FilterRow {
  char const* name;
  std::wstring wildcard;
  std::wstring entry;
  EntryKind kind;
  bool admitted;
};

// clang-format off
FilterRow const FILTER_ROWS[] = {
    {"no_wildcard_takes_all",          L"",      L"a.txt",      EntryKind::File,      true},
    {"wildcard_match",                 L"*.txt", L"a.txt",      EntryKind::File,      true},
    {"wildcard_miss",                  L"*.txt", L"a.doc",      EntryKind::File,      false},
    {"wildcard_skips_folders",         L"*.txt", L"docs",       EntryKind::Directory, true},
    {"wildcard_applies_to_link",       L"*.txt", L"a.doc",      EntryKind::Link,      false},
    {"wildcard_applies_to_special",    L"*.txt", L"fifo",       EntryKind::Other,     false},
    {"excluded_file",                  L"",      L"cache.tmp",  EntryKind::File,      false},
    {"excluded_folder",                L"*.txt", L"build",      EntryKind::Directory, false},
    {"excluded_despite_wildcard",      L"*.tmp", L"cache.tmp",  EntryKind::File,      false},
    {"staging_name_never",             L"",      L"a.kvo-part", EntryKind::File,      false},
    {"wildcard_is_case_sensitive",     L"*.txt", L"A.TXT",      EntryKind::File,      false},
};
// clang-format on

class EntryFilterTable : public testing::TestWithParam<FilterRow> {};

// Every row uses the same item, with exclusions "*.tmp" and "build", so only the wildcard and the
// entry vary. For example, in "excluded_folder" the wildcard "*.txt" would pass the folder
// "build", but the exclusion still keeps it out.
TEST_P(EntryFilterTable, Admits) {
  FilterRow const& row = GetParam();
  KVO_Core::SyncItem const item(L"i", KVO_Core::SyncItemType::Tree, L"/s", L"/t", row.wildcard,
                                KVO_Core::Exclusions({L"*.tmp", L"build"}), KVO_Core::SyncFlags{},
                                {});
  // The filter is given only the entry's bare name and its kind, never a full path.
  EXPECT_EQ(KVO_Core::EntryFilter(item).admits(row.entry, row.kind), row.admitted) << row.name;
}

// gtest needs each generated name to be unique and made of letters, digits and underscores, so a
// new row's name must follow that rule.
INSTANTIATE_TEST_SUITE_P(Rows, EntryFilterTable, testing::ValuesIn(FILTER_ROWS),
                         [](testing::TestParamInfo<FilterRow> const& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
