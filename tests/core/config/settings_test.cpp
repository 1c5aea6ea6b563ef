/*
 * Checks how the "Settings" section of the configuration maps to and from the Settings value. JSON
 * text is parsed into a wptree, and section_with supplies the four flags that must be present.
 * get_settings turns a section into Settings, naming missing flags and refused values, or throws
 * on an unusable number. read_settings_section applies a whole configuration tree to a
 * SharedSettings and to the recycle bin folder, which lives in a process-wide object that
 * BinFolder saves and restores. write_settings_section writes back in a fixed key order, and
 * SharedSettings is checked for whole values under concurrent writes.
 */
#include "core/config/Settings.h"

#include <gtest/gtest.h>

#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "settings_log_capture.h"
#include "utilities/Json.h"

namespace {

using boost::property_tree::wptree;
using config_b_test::LogCapture;
using KVO_Core::DeleteMode;
using KVO_Core::Settings;

// read_json throws on malformed text; every leaf here is a JSON string, which wptree stores as its
// data.
wptree parse(std::wstring const& json) {
  std::wistringstream in(json);
  wptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// A "Settings" subtree with the four required flags and the given extra members.
wptree section_with(std::wstring const& extra) {
  // The extra members follow after a comma, so section_with(L"") is just the four flags, all
  // "false".
  return parse(
      L"{\"StartMinimzed\": \"false\", \"MinimizeInsteadOfClose\": \"false\", \"Autostart\": "
      L"\"false\", \"StartSyncAtStart\": \"false\"" +
      (extra.empty() ? L"" : L", " + extra) + L"}");
}

// Restores the recycle bin's folder, which lives in a process-wide object.
class BinFolder {
 public:
  // Saves the folder at construction and restores it in the destructor, so a test that changes it
  // leaves the earlier folder to the next test.
  BinFolder() : saved_(KVO_Core::recycle_bin_path()) {}
  ~BinFolder() { KVO_Core::set_recycle_bin_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// The four flags all "false" and nothing else give exactly a default Settings. reset() returns a
// changed value to the same defaults, where ShowErrors is true and DeleteMode is RecycleBin.
TEST(Settings, RequiredFlagsAloneGiveTheResetValues) {
  EXPECT_EQ(KVO_Core::get_settings(section_with(L"")), Settings{});
  Settings s;
  EXPECT_TRUE(s.ShowErrors);
  EXPECT_EQ(s.DeleteMode, DeleteMode::RecycleBin);
  s.TransferLimitKB = 5;
  s.Language = "de";
  s.reset();
  EXPECT_EQ(s, Settings{});
}

// Booleans accept exactly "true" or "false", so "True", "1", "yes" and "true " are refused. A
// refused value leaves the default and adds one entry to refused: "ShowErrors": "True" still reads
// true because true is its default. DeleteMode names match case-sensitively. Numbers allow
// surrounding spaces and reach 65535 and 4294967295. Wide text becomes UTF-8 in the narrow fields,
// and unknown members are ignored.
TEST(Settings, ValuesAsTheyAreRead) {
  struct Case {
    std::wstring members;
    std::function<bool(Settings const&)> holds;
    // A value the reading cannot use is refused, named, and its default taken.
    bool refused = false;
  };
  std::vector<Case> const cases = {
      {L"\"ShowErrors\": \"false\"", [](auto& s) { return !s.ShowErrors; }},
      {L"\"ShowErrors\": \"True\"", [](auto& s) { return s.ShowErrors; }, true},
      {L"\"ShowWarnings\": \"true\"", [](auto& s) { return s.ShowWarnings; }},
      {L"\"ShowWarnings\": \"TRUE\"", [](auto& s) { return !s.ShowWarnings; }, true},
      {L"\"ShowInfos\": \"1\"", [](auto& s) { return !s.ShowInfos; }, true},
      {L"\"ShowInfos\": \"true \"", [](auto& s) { return !s.ShowInfos; }, true},
      {L"\"ShowInfos\": \"yes\"", [](auto& s) { return !s.ShowInfos; }, true},
      {L"\"DeleteMode\": \"Permanent\"",
       [](auto& s) { return s.DeleteMode == DeleteMode::Permanent; }},
      {L"\"DeleteMode\": \"permanent\"",
       [](auto& s) { return s.DeleteMode == DeleteMode::RecycleBin; }, true},
      {L"\"DeleteMode\": \"RecycleBin\"",
       [](auto& s) { return s.DeleteMode == DeleteMode::RecycleBin; }},
      {L"\"RecycleBinDays\": \"65535\"", [](auto& s) { return s.RecycleBinDays == 65535; }},
      {L"\"RecycleBinDays\": \" 42 \"", [](auto& s) { return s.RecycleBinDays == 42; }},
      {L"\"TransferLimitKB\": \"4294967295\"",
       [](auto& s) { return s.TransferLimitKB == 4294967295u; }},
      {L"\"BackupProofPath\": \"/Users/m\u00e4/\u2713\"",
       [](auto& s) { return s.BackupProofPath == L"/Users/m\u00e4/\u2713"; }},
      {L"\"Language\": \"fr\", \"EncryptionRecipient\": \"age1\u00e9\"",
       [](auto& s) { return s.Language == "fr" && s.EncryptionRecipient == "age1\xc3\xa9"; }},
      {L"\"Unknown\": \"x\", \"Also\": {\"a\": \"b\"}", [](auto& s) { return s == Settings{}; }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(Utilities::util::wstring_to_string(c.members));
    std::vector<std::wstring> missing;
    std::vector<std::wstring> refused;
    // This overload collects missing flags and refused values instead of failing on a bad boolean.
    EXPECT_TRUE(c.holds(KVO_Core::get_settings(section_with(c.members), missing, &refused)));
    EXPECT_EQ(refused.size(), c.refused ? 1u : 0u);
  }
  // A desktop flag written otherwise than "true" or "false" is refused as well.
  std::vector<std::wstring> missing;
  std::vector<std::wstring> refused;
  // The desktop flags follow the same rule: "yes" leaves StartMinimzed at false and is refused
  // once.
  auto const desktop = parse(
      L"{\"StartMinimzed\": \"yes\", \"MinimizeInsteadOfClose\": \"false\", \"Autostart\": "
      L"\"false\", \"StartSyncAtStart\": \"false\"}");
  EXPECT_FALSE(KVO_Core::get_settings(desktop, missing, &refused).StartMinimzed);
  EXPECT_EQ(refused.size(), 1u);
  auto all_true = parse(
      L"{\"StartMinimzed\": \"true\", \"MinimizeInsteadOfClose\": \"true\", \"Autostart\": "
      L"\"true\", \"StartSyncAtStart\": \"true\"}");
  auto s = KVO_Core::get_settings(all_true);
  EXPECT_TRUE(s.StartMinimzed && s.MinimizeInsteadOfClose && s.Autostart && s.StartSyncAtStart);
}

// Only the four required flags are reported missing, in their fixed order. The other absent keys,
// all optional, take their defaults silently, and Autostart, present here, counts as given.
TEST(Settings, MissingKeysTakeTheirDefaultsAndAreNamed) {
  std::vector<std::wstring> missing;
  Settings const s = KVO_Core::get_settings(
      parse(L"{\"EncryptionRecipient\": \"age1x\", \"Autostart\": \"true\"}"), missing);
  Settings expected;
  expected.EncryptionRecipient = "age1x";
  expected.Autostart = true;
  EXPECT_EQ(s, expected);
  EXPECT_EQ(missing, (std::vector<std::wstring>{L"StartMinimzed", L"MinimizeInsteadOfClose",
                                                L"StartSyncAtStart"}));

  // The whole section: one Info line naming them, no error.
  LogCapture log;
  KVO_Core::SharedSettings shared;
  EXPECT_TRUE(KVO_Core::read_settings_section(
      shared, parse(L"{\"Settings\": {\"EncryptionRecipient\": \"age1x\"}}")));
  EXPECT_EQ(shared.get().EncryptionRecipient, "age1x");
  EXPECT_FALSE(log.has("config_settings_read_error"));
  EXPECT_TRUE(log.has("config_keys_defaulted")) << log.text();
}

// Numbers outside their range, signed, empty, non-digit, with trailing text, in exponent form or
// beyond 64 bits make get_settings throw rather than refuse. An object or array where a string
// belongs throws too.
TEST(Settings, BadSectionsThrow) {
  std::vector<std::wstring> const bad_members = {
      L"\"RecycleBinDays\": \"70000\"",
      L"\"RecycleBinDays\": \"-1\"",
      L"\"RecycleBinDays\": \"\"",
      L"\"RecycleBinDays\": \"abc\"",
      L"\"RecycleBinDays\": \"99999999999\"",
      L"\"RecycleBinDays\": \"12abc\"",
      L"\"RecycleBinDays\": \"1e3\"",
      L"\"TransferLimitKB\": \"4294967297\"",
      L"\"TransferLimitKB\": \"-1\"",
      L"\"TransferLimitKB\": \"100k\"",
      L"\"TransferLimitKB\": \"\"",
      L"\"TransferLimitKB\": \"x1\"",
      L"\"TransferLimitKB\": \"18446744073709551616\"",
      L"\"ShowErrors\": {\"a\": \"true\"}",
      L"\"Language\": [\"de\", \"en\"]",
  };
  for (auto const& members : bad_members) {
    SCOPED_TRACE(Utilities::util::wstring_to_string(members));
    EXPECT_THROW(KVO_Core::get_settings(section_with(members)), std::exception);
  }
  // The exception text carries config_number_invalid, so the cause can be traced to the value.
  try {
    KVO_Core::get_settings(section_with(L"\"RecycleBinDays\": \"70000\""));
  } catch (std::exception const& e) {
    EXPECT_NE(std::string(e.what()).find("config_number_invalid"), std::string::npos) << e.what();
  }
}

// read_settings_section catches what get_settings throws. The bad key takes its reset value, not
// the one in force: RecycleBinDays ends at the default, not 3. The call returns false and logs
// config_settings_read_error. Every other value is applied, and so is the bin folder.
TEST(Settings, ABadValueCostsItsOwnKeyOnly) {
  LogCapture log;
  BinFolder bin;
  KVO_Core::SharedSettings shared;
  Settings before;
  before.Language = "it";
  before.RecycleBinDays = 3;
  shared.set(before);
  KVO_Core::set_recycle_bin_path("/old/bin");

  // No section: nothing changes.
  EXPECT_TRUE(KVO_Core::read_settings_section(shared, parse(L"{\"Logging\": \"\"}")));
  EXPECT_EQ(shared.get(), before);
  EXPECT_FALSE(log.has("config_settings_read_error"));

  // A bad number takes its reset value; the other values and the bin folder are applied.
  auto bad = parse(
      L"{\"Settings\": {\"StartMinimzed\": \"true\", \"MinimizeInsteadOfClose\": \"false\", "
      L"\"Autostart\": \"false\", \"StartSyncAtStart\": \"false\", \"RecycleBinPath\": "
      L"\"/new/bin\", \"RecycleBinDays\": \"70000\", \"Language\": \"de\"}}");
  std::vector<std::wstring> refused;
  EXPECT_FALSE(KVO_Core::read_settings_section(shared, bad, &refused));
  Settings expected;
  expected.StartMinimzed = true;
  expected.Language = "de";
  EXPECT_EQ(shared.get(), expected);
  EXPECT_EQ(KVO_Core::recycle_bin_path(), "/new/bin");
  EXPECT_TRUE(log.has("config_settings_read_error"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find(L"config_number_invalid"), std::wstring::npos);

  // A bin folder that is no text keeps the one in force.
  auto bad_bin = parse(
      L"{\"Settings\": {\"StartMinimzed\": \"true\", \"MinimizeInsteadOfClose\": \"false\", "
      L"\"Autostart\": \"false\", \"StartSyncAtStart\": \"false\", \"RecycleBinPath\": "
      L"{\"x\": \"y\"}}}");
  // An object where the bin path belongs returns false and keeps "/new/bin".
  EXPECT_FALSE(KVO_Core::read_settings_section(shared, bad_bin));
  EXPECT_EQ(KVO_Core::recycle_bin_path(), "/new/bin");
  // Set back so the next step can show that an empty path keeps the folder in force.
  KVO_Core::set_recycle_bin_path("/old/bin");

  // A good section replaces every value; an empty bin folder keeps the one in force.
  auto good = parse(
      L"{\"Settings\": {\"StartMinimzed\": \"true\", \"MinimizeInsteadOfClose\": \"false\", "
      L"\"Autostart\": \"false\", \"StartSyncAtStart\": \"false\", \"RecycleBinPath\": \"\"}}");
  // A good section replaces the whole value rather than merging it: Language, absent here, falls
  // back to empty instead of keeping "de".
  EXPECT_TRUE(KVO_Core::read_settings_section(shared, good));
  expected.Language.clear();
  EXPECT_EQ(shared.get(), expected);
  EXPECT_EQ(KVO_Core::recycle_bin_path(), "/old/bin");

  auto with_bin = parse(
      L"{\"Settings\": {\"StartMinimzed\": \"true\", \"MinimizeInsteadOfClose\": \"false\", "
      L"\"Autostart\": \"false\", \"StartSyncAtStart\": \"false\", \"RecycleBinPath\": "
      L"\"/B\u00e4r/bin\"}}");
  EXPECT_TRUE(KVO_Core::read_settings_section(shared, with_bin));
  // The wide path is stored as its UTF-8 bytes.
  EXPECT_EQ(KVO_Core::recycle_bin_path(), "/B\xc3\xa4r/bin");
}

// write_settings_section appends a "Settings" child after the members already in root. It writes
// the keys in a fixed order, booleans as "true"/"false", DeleteMode by its name, and
// RecycleBinPath from the process-wide folder. Serialising to JSON and reading back with
// get_settings gives an equal Settings.
TEST(Settings, WrittenInFileOrderAndReadBackEqual) {
  BinFolder bin;
  KVO_Core::set_recycle_bin_path("/home/u/.recyclebin");
  Settings s;
  s.DeleteMode = DeleteMode::Permanent;
  s.Autostart = true;
  s.ShowErrors = false;
  s.ShowInfos = true;
  s.BackupProofPath = L"/Volumes/Sch\u00f6n/proofs \u2713";
  s.RecycleBinDays = 65535;
  s.TransferLimitKB = 4294967295u;
  s.Language = "de";
  s.EncryptionRecipient = "age1xyz";

  wptree root;
  root.push_back({L"Before", wptree(L"x")});
  KVO_Core::write_settings_section(s, root);
  ASSERT_EQ(root.size(), 2u);
  EXPECT_EQ(root.back().first, L"Settings");

  std::vector<std::pair<std::wstring, std::wstring>> written;
  for (auto const& [key, value] : root.back().second) written.emplace_back(key, value.data());
  std::vector<std::pair<std::wstring, std::wstring>> const expected = {
      {L"StartMinimzed", L"false"},
      {L"MinimizeInsteadOfClose", L"false"},
      {L"Autostart", L"true"},
      {L"StartSyncAtStart", L"false"},
      {L"ShowErrors", L"false"},
      {L"ShowWarnings", L"false"},
      {L"ShowInfos", L"true"},
      {L"DeleteMode", L"Permanent"},
      {L"RecycleBinPath", L"/home/u/.recyclebin"},
      {L"BackupProofPath", L"/Volumes/Sch\u00f6n/proofs \u2713"},
      {L"RecycleBinDays", L"65535"},
      {L"TransferLimitKB", L"4294967295"},
      {L"Language", L"de"},
      {L"EncryptionRecipient", L"age1xyz"},
  };
  EXPECT_EQ(written, expected);

  // Through the JSON text and the reader, as the configuration file takes them.
  auto reread = parse(Utilities::json::to_text(root));
  EXPECT_EQ(KVO_Core::get_settings(reread.get_child(L"Settings")), s);
}

// The writer alternates a and b 20000 times while this thread reads. b's Language is long enough
// to need its own allocation, so a copy mixing the two values would compare equal to neither. The
// loop stops once the writer is done or a mixed value is seen.
TEST(Settings, ConcurrencySharedSettingsHandOutWholeValues) {
  KVO_Core::SharedSettings shared;
  Settings a;
  Settings b;
  b.Language = "a language name long enough to live on the heap";
  b.TransferLimitKB = 7;
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) shared.set(i % 2 ? a : b);
    stop = true;
  });
  bool whole = true;
  while (!stop && whole) {
    auto seen = shared.get();
    whole = seen == a || seen == b;
  }
  EXPECT_TRUE(whole);
  writer.join();
  // update changes one member of the held value, and the change is visible through get.
  shared.update([](Settings& s) { s.EncryptionRecipient = "age1new"; });
  EXPECT_EQ(shared.get().EncryptionRecipient, "age1new");
}

}  // namespace
