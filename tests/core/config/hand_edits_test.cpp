// Mistakes a person makes editing the configuration file by hand: a bad value of a section, a
// known key typed in another case, two items of one name. None of them may be read as something
// else: each is refused where it stands, said, and kept as written.
#include <gtest/gtest.h>

#include <sstream>

#include <boost/property_tree/json_parser.hpp>

#include "config_fixture.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace {

using namespace KVO_Core;
using boost::property_tree::wptree;
using config_test::ConfigFixture;
using config_test::wide;

wptree tree_of_json(std::string const& json) {
  std::wistringstream in(Utilities::util::string_to_wstring(json));
  wptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

std::string entry_json(std::string const& name, std::string const& target,
                       std::string const& extra = "") {
  return R"({"name": ")" + name + R"(", "type": "Verzeichnisbaum", "source": "/src/)" + name +
         R"(", "target": ")" + target + R"(", "wildcard": "", "SyncCycle": "60")" + extra + "}";
}

// The English texts, so that what is logged and refused can be checked for the keys it names.
class HandEdits : public ConfigFixture {
 protected:
  HandEdits() {
    namespace tr = Utilities::translation;
    tr::init_locale({});
    tr::init(tr::locale_dir());
    tr::set_language("en");
  }
  ~HandEdits() override {
    Utilities::translation::init(std::filesystem::path("/nonexistent-catalogues"));
  }
};

// One bad value costs its own key only: the section's other values are the person's, the bad
// text survives the next write, and the reading names the key.
TEST_F(HandEdits, ABadSectionValueFallsBackForItsOwnKeyAlone) {
  std::string const settings = R"({"StartMinimzed": "false", "MinimizeInsteadOfClose": "false",
      "Autostart": "false", "StartSyncAtStart": "false", "DeleteMode": "Permanent",
      "RecycleBinDays": "30d", "TransferLimitKB": "100", "Language": "de"})";
  std::string const logging = R"({"LogLevel": "Verbose", "LogFilePathName": ")" +
                              Utilities::util::wstring_to_string(log.file_path()) +
                              R"(", "RetentionDays": "x", "EditorPathName": "/bin/ed",
      "SmtpServer": "mail.example", "SmtpFrom": "me@example"})";
  ASSERT_TRUE(read_text(R"({"Settings": )" + settings + R"(, "Logging": )" + logging + "}"));
  Settings const read = config().settings.get();
  EXPECT_EQ(read.DeleteMode, DeleteMode::Permanent);
  EXPECT_EQ(read.Language, "de");
  EXPECT_EQ(read.TransferLimitKB, 100u);
  EXPECT_EQ(read.RecycleBinDays, 0u);
  auto& logger = Utilities::Logging::instance();
  // A level that names no level leaves the default in force, which writes Info lines.
  EXPECT_EQ(logger.get_log_level(), Utilities::LogLevel::Info);
  EXPECT_EQ(logger.retention_days(), Utilities::Logging().retention_days());
  EXPECT_EQ(logger.get_editor_path_name(), L"/bin/ed");
  EXPECT_EQ(logger.email().smtp_account().server, L"mail.example");
  EXPECT_EQ(logger.email().smtp_account().from, L"me@example");
  for (char const* named : {"RecycleBinDays", "LogLevel", "Verbose", "RetentionDays"})
    EXPECT_NE(log.text().find(named), std::string::npos) << named << "\n" << log.text();
  std::vector<std::wstring> refused;
  for (RefusedPart const& part : config().refused_parts()) refused.push_back(part.reason);
  EXPECT_EQ(refused.size(), 3u);

  ASSERT_TRUE(write());
  wptree const written = tree_of_json(file_text());
  EXPECT_EQ(written.get_child(L"Settings"), tree_of_json(settings));
  EXPECT_EQ(written.get_child(L"Logging"), tree_of_json(logging));
}

struct CaseKey {
  char const* name;
  char const* members;  // added to the item's entry
  char const* meant;    // the key the refusal names
};

void PrintTo(CaseKey const& c, std::ostream* out) { *out << c.name; }

class KeyInAnotherCase : public HandEdits, public ::testing::WithParamInterface<CaseKey> {};

// Read as unknown, such a key changes what the item does without a word: a two-way item runs as
// a mirror, versions are dropped. The item is refused instead, naming the key it stands for.
TEST_P(KeyInAnotherCase, RefusesTheItemNamingTheKeyMeant) {
  CaseKey const& c = GetParam();
  ASSERT_TRUE(read_text(R"({"Syncitems": [)" + entry_json("typed", "/dst/typed", c.members) + ", " +
                        entry_json("fine", "/dst/fine") + "]}"));
  ASSERT_EQ(config().syncitems().size(), 1u);
  EXPECT_EQ(config().syncitems()[0].name, L"fine");
  auto const refusal = config().find_refused(L"typed");
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->reason.find(Utilities::util::string_to_wstring(c.meant)), std::wstring::npos)
      << Utilities::util::wstring_to_string(refusal->reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyInAnotherCase,
    ::testing::Values(
        CaseKey{"FlagInsideSyncflags", R"(, "syncflags": {"TwoWaySync": "true"})", "twoWaySync"},
        CaseKey{"SectionOfTheItem",
                R"(, "SyncFlags": {"fatherSonPrinciple": "true", "maxGenerations": "3"})",
                "syncflags"},
        CaseKey{"MemberOfTheItem", R"(, "Exclusions": "*.tmp")", "exclusions"},
        CaseKey{"InsideCompareitems", R"(, "compareitems": {"Content": "true"})", "content"},
        // Beside the key as it should be, which of the two was meant is not known either.
        CaseKey{"BesideTheRightOne",
                R"(, "syncflags": {"twoWaySync": "true", "TWOWAYSYNC": "false"})", "twoWaySync"}),
    [](auto const& info) { return std::string(info.param.name); });

// In a section read as a whole the key is reported and ignored; the other values stand.
TEST_F(HandEdits, ASectionKeyInAnotherCaseIsReportedAndTheRestKept) {
  std::string const settings = R"({"deleteMode": "Permanent", "Language": "de"})";
  std::string const logging = R"({"loglevel": "Debug", "EditorPathName": "/bin/ed"})";
  ASSERT_TRUE(read_text(R"({"Settings": )" + settings + R"(, "Logging": )" + logging + "}"));
  EXPECT_EQ(config().settings.get().Language, "de");
  EXPECT_EQ(Utilities::Logging::instance().get_log_level(), Utilities::LogLevel::Info);
  EXPECT_EQ(Utilities::Logging::instance().get_editor_path_name(), L"/bin/ed");
  std::vector<std::wstring> reasons;
  for (RefusedPart const& part : config().refused_parts()) reasons.push_back(part.reason);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_NE(reasons[0].find(L"DeleteMode"), std::wstring::npos);
  EXPECT_NE(reasons[1].find(L"LogLevel"), std::wstring::npos);
  // Written back as the person wrote them, not with a value of our choosing beside the key.
  ASSERT_TRUE(write());
  wptree const written = tree_of_json(file_text());
  EXPECT_EQ(written.get_child(L"Settings"), tree_of_json(settings));
  EXPECT_EQ(written.get_child(L"Logging"), tree_of_json(logging));
}

// An editor's copy and paste: which of the two is meant is not known, so neither runs, and both
// stay in the file where they were.
TEST_F(HandEdits, EveryEntryOfANameThatAppearsTwiceIsRefused) {
  std::string const first = entry_json("docs", "/dst/one");
  std::string const second = entry_json("docs", "/dst/two");
  ASSERT_TRUE(read_text(R"({"Syncitems": [)" + entry_json("a", "/dst/a") + ", " + first + ", " +
                        entry_json("b", "/dst/b") + ", " + second + "]}"));
  std::vector<std::wstring> usable;
  for (SyncItem const& item : config().syncitems()) usable.push_back(item.name);
  EXPECT_EQ(usable, (std::vector<std::wstring>{L"a", L"b"}));
  std::vector<RefusedItem> const refused = config().refused_items();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].target, L"/dst/one");
  EXPECT_EQ(refused[1].target, L"/dst/two");
  for (RefusedItem const& item : refused) {
    EXPECT_EQ(item.name, L"docs");
    EXPECT_NE(item.reason.find(L"docs"), std::wstring::npos);
  }

  // Each is reached by its place among the entries of the name.
  ASSERT_TRUE(config().refused_entry(L"docs", 1));
  EXPECT_EQ(config().refused_entry(L"docs", 1)->get<std::wstring>(L"target"), L"/dst/two");
  EXPECT_FALSE(config().refused_entry(L"docs", 2));

  ASSERT_TRUE(write());
  std::vector<wptree> entries;
  wptree const written = tree_of_json(file_text());
  for (auto const& [key, entry] : written.get_child(L"Syncitems")) entries.push_back(entry);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1], tree_of_json(first));
  EXPECT_EQ(entries[3], tree_of_json(second));
}

}  // namespace
