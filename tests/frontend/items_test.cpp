// Sync items edited through the command: inputs the service would refuse leave the file as it
// was, good ones change only the entry they name, remove takes the item's own state and status
// files, and an added item runs in the service without a warning.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

// The texts of the entries of the list section `section` ("Syncitems") in any of its forms
// ({"Syncitem": {..}, ..}, [{..}, ..] or {"Syncitem": [{..}, ..]}), in file order.
std::vector<std::string> entries(std::string const& text, std::string const& section) {
  // Scans from the section's first opening bracket to the one that closes it, keeping a stack of
  // open containers and skipping quoted text, so that braces inside names, paths or nested members
  // such as "syncflags" never start or end an entry.
  std::vector<std::string> found;
  // Only the first quoted occurrence of the section name is used, so the section must not be named
  // earlier in the text.
  std::size_t const at = text.find("\"" + section + "\"");
  // No such section gives an empty list, so entry_named then returns an empty string.
  if (at == std::string::npos) return found;
  // Holds one '{' or '[' for each container open at this point; its first character is the
  // section's own container, which is how an entry's depth is judged.
  std::string open;  // the containers open, from the section's own
  // Index of the '{' that opened the entry being read, kept until its matching '}' is reached.
  std::size_t start = 0;
  // Stack size just after the current entry's '{' was pushed; zero while no entry is being read,
  // which also keeps objects nested in an entry from counting as entries.
  std::size_t entry_depth = 0;
  // True between a string's opening and closing quote, where brackets are plain text.
  bool quoted = false;
  // The loop starts at the section's container; if no bracket follows the key, find_first_of gives
  // npos and the loop never runs.
  for (std::size_t i = text.find_first_of("{[", at); i < text.size(); ++i) {
    char const c = text[i];
    if (quoted) {
      // A backslash skips the next character, so an escaped quote such as \" inside a path does
      // not end the string.
      if (c == '\\') ++i;
      if (c == '"') quoted = false;
    } else if (c == '"') {
      quoted = true;
    } else if (c == '{' || c == '[') {
      // An entry is a '{' met outside any entry, either directly in the section's container (open
      // "{" or "[", size 1) or in the array of {"Syncitem": [..]} (open "{["); e.g. in
      // {"Syncitem": [{..}]} the inner '{' sees "{[" and so gets entry_depth 3.
      bool const entry = c == '{' && entry_depth == 0 && (open.size() == 1 || open == "{[");
      // Both assignments happen on an entry's opening brace; the comma joins them in one
      // statement.
      if (entry) start = i, entry_depth = open.size() + 1;
      open += c;
    } else if (c == '}' || c == ']') {
      // The entry ends when the stack is back at the depth its '{' made; e.g. with start 10 and
      // the closing brace at 40 the text taken is 31 characters, both braces included.
      if (open.size() == entry_depth && c == '}') {
        found.push_back(text.substr(start, i + 1 - start));
        entry_depth = 0;
      }
      // Every closing bracket pops one container, whichever kind it is.
      open.pop_back();
      // An empty stack means the section's own container has closed, so later sections are never
      // read as entries.
      if (open.empty()) break;
    }
  }
  // Entries come out in the order they stand in the file.
  return found;
}

// The entry that holds the member "name": `name`; empty when none does.
std::string entry_named(std::string const& text, std::string const& name) {
  // The match is on the exact text "name": "<name>" with one blank after the colon, the way the
  // command writes entries, and the first entry holding it is returned.
  for (std::string const& entry : entries(text, "Syncitems"))
    if (entry.find("\"name\": \"" + name + "\"") != std::string::npos) return entry;
  // Tests compare against this empty string to show that an entry is gone.
  return {};
}

// Shared setup for item commands: a written configuration with local, remote and refused entries,
// plus its normalised text in base.
class Items : public FrontEnd {
 protected:
  // Source of the one local item "docs" that config_with_bin writes.
  fs::path docs() const { return files / "docs"; }
  // Target of "docs"; several cases test new roots inside it for overlap.
  fs::path docs_copy() const { return files / "docs_copy"; }

  // Three items written by hand with repeated "Syncitem" keys (two of them remote), accounts
  // (two of them names of one server place, one a WebDAV address below another's), and an entry
  // the service refuses; then written once by the command, so that the entries have the form
  // every later write keeps.
  void SetUp() override {
    // The local roots must exist; "music" and "photos" are the local ends of the two remote items.
    fs::create_directories(docs());
    fs::create_directories(docs_copy());
    fs::create_directories(files / "music");
    fs::create_directories(files / "photos");
    // tree_item without its last argument gives a one-way item, as the list test expects
    // ("direction": "one-way").
    std::string config = config_with_bin({tree_item("docs", docs(), docs_copy())});
    // Inserted just before the Syncitems key, which relies on config_with_bin's two-blank
    // indentation. nas and nas2 name one host, port and user; nas3 reaches the same server as
    // "LocalHost"; you differs only by user; davsub's address lies below dav's, so davsub:/b/c is
    // the place dav:/a/b/c.
    config.insert(config.find("\n  \"Syncitems\""), R"(
  "SshAccounts": {"SshAccount": {"name": "nas", "host": "127.0.0.1", "port": "22", "user": "me",
    "password": "", "hostKey": ""},
    "SshAccount": {"name": "nas2", "host": "127.0.0.1", "port": "22", "user": "me",
    "password": "", "hostKey": ""},
    "SshAccount": {"name": "you", "host": "127.0.0.1", "port": "22", "user": "you",
    "password": "", "hostKey": ""},
    "SshAccount": {"name": "nas3", "host": "LocalHost", "port": "22", "user": "me",
    "password": "", "hostKey": ""},
    "SshAccount": {"name": "dav", "host": "", "user": "me", "password": "",
    "url": "http://127.0.0.1:8080/dav/"},
    "SshAccount": {"name": "davsub", "host": "", "user": "me", "password": "",
    "url": "http://127.0.0.1:8080/dav/a"}},)");
    // The new entries go right after the list's opening brace and each ends with a comma, so
    // "docs" follows them; the list must be in the object form config_with_bin writes.
    std::string const list = "\"Syncitems\": {";
    // music writes to nas:/srv/music, photos reads nas:/srv/photos, and broken is refused by the
    // service because its "enabled" flag is "yes" rather than "true" or "false".
    config.insert(config.find(list) + list.size(), R"(
    "Syncitem": {"name": "music", "type": "Verzeichnisbaum", "source": ")" +
                                                       json_text((files / "music").string()) +
                                                       R"(", "sourceType": "filesystem",
      "target": "nas:/srv/music", "targetType": "ssh", "wildcard": "", "SyncCycle": "3600"},
    "Syncitem": {"name": "photos", "type": "Verzeichnisbaum", "source": "nas:/srv/photos",
      "sourceType": "ssh", "target": ")" + json_text((files / "photos").string()) +
                                                       R"(", "targetType": "filesystem",
      "wildcard": "", "SyncCycle": "3600"},
    "Syncitem": {"name": "broken", "type": "Verzeichnisbaum", "source": "/nowhere/a",
      "target": "/nowhere/b", "wildcard": "", "SyncCycle": "60", "syncflags": {"enabled": "yes"}},)");
    // The file written by hand holds repeated "Syncitem" and "SshAccount" keys.
    write_config(config);
    // A harmless change makes the command write the file once, so base already has the command's
    // layout and later comparisons see only what a command changes.
    Outcome const settled = cli({"item", "set", "docs", "enabled=true"});
    ASSERT_EQ(settled.status, 0) << settled.out << settled.err;
    base = test_support::read_file(config_file());
    // All four entries are counted, the refused one included: a write keeps entries the service
    // would refuse.
    ASSERT_EQ(entries(base, "Syncitems").size(), 4u) << base;
  }

  // The configuration text after SetUp's single command write; "file as it was" means byte for
  // byte equal to this.
  std::string base;
};

// A key the item does not have is told with the keys there are, without the whole usage after it;
// a place among entries of one name counts from 1, and anything else is a mistake in the command
// line.
TEST_F(Items, AnUnknownKeyIsToldAloneAndAPlaceOfNoneIsAUsageMistake) {
  // The key has a near miss in "watchChanges", which the item does have.
  Outcome const unknown = cli({"item", "set", "docs", "watchChange=true"});
  // Exit status 2 marks a mistake in the command line, set apart from 1 for values the service
  // would refuse.
  EXPECT_EQ(unknown.status, 2) << unknown.err;
  EXPECT_NE(unknown.err.find("An item has no key watchChange"), std::string::npos) << unknown.err;
  // The message points at the subcommand's help instead of printing the usage, as the next check
  // confirms.
  EXPECT_NE(unknown.err.find("pellimoravin item set --help"), std::string::npos) << unknown.err;
  EXPECT_EQ(unknown.err.find("Usage:"), std::string::npos) << unknown.err;
  // Zero, a negative number and a word are each refused as a place, although "docs" is the only
  // entry of its name.
  for (char const* place : {"0", "-1", "first"}) {
    Outcome const none = cli({"item", "set", "docs", "--entry", place, "SyncCycle=5"});
    EXPECT_EQ(none.status, 2) << place << "\n" << none.err;
    EXPECT_NE(none.err.find("counted from 1"), std::string::npos) << none.err;
  }
  // None of these commands writes the file.
  EXPECT_EQ(test_support::read_file(config_file()), base);
}

// One edit command, its expected exit status and messages, and the entry it is expected to change.
struct EditCase {
  // Used as the test's name through the naming lambda and by PrintTo.
  char const* name;
  std::vector<std::string> args;  // after "item"; "@" stands for the test's folder
  // 0 when the edit is written, 1 when the service would refuse the result, 2 for a mistake in the
  // command line.
  int status;
  std::vector<char const*> said;  // on stdout or stderr
  char const* changed;            // the one entry the command changes or adds; none: file as it was
};

// Lets failure messages show the case by its name instead of its raw bytes.
void PrintTo(EditCase const& c, std::ostream* out) { *out << c.name; }

class ItemEdits : public Items, public ::testing::WithParamInterface<EditCase> {};

TEST_P(ItemEdits, ChangeOnlyWhatTheServiceWouldRead) {
  EditCase const& c = GetParam();
  std::vector<std::string> args{"item"};
  // Each argument is a copy, so the replacement never touches the shared parameter.
  for (std::string arg : c.args) {
    // Only the first '@' in an argument is replaced; e.g. "@/new/src" becomes the test folder
    // followed by "/new/src".
    if (auto const at = arg.find('@'); at != std::string::npos)
      arg.replace(at, 1, files.path().string());
    args.push_back(arg);
  }
  Outcome const outcome = cli(args);
  // Expected messages may appear on either stream, so both are searched together.
  std::string const both = outcome.out + outcome.err;
  EXPECT_EQ(outcome.status, c.status) << both;
  for (char const* part : c.said)
    EXPECT_NE(both.find(part), std::string::npos) << part << "\n" << both;

  std::string const after = test_support::read_file(config_file());
  // A null changed means a refused edit: the file must equal base exactly.
  if (!c.changed) {
    EXPECT_EQ(after, base);
    return;
  }
  // The list keeps its form and the entries not named keep their text; the account stays.
  EXPECT_EQ(count_of(after, "\"SshAccount\": {"), 6u) << after;
  // The item list is not turned into an array either.
  EXPECT_EQ(after.find("\"Syncitem\": ["), std::string::npos) << after;
  // Every entry not named by the case keeps its exact text.
  for (char const* other : {"docs", "music", "photos", "broken"})
    if (std::string(other) != c.changed) {
      EXPECT_EQ(entry_named(after, other), entry_named(base, other)) << other << "\n" << after;
    }
  // For an added item base has no such entry, so this holds as soon as the new entry is present.
  EXPECT_NE(entry_named(after, c.changed), entry_named(base, c.changed)) << after;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Inputs, ItemEdits,
    ::testing::Values(
        EditCase{"AddTwoWayTreeMakingItsFolders",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/new/src", "--target",
                  "@/new/dst", "--twoWaySync", "true", "--maxGenerations", "5", "--exclude",
                  "*.tmp", "--exclude", "cache", "--create"},
                 0, {"Sync item new added:", "Made the folder", "twoWaySync=true",
                     "maxGenerations=5", "exclusions=*.tmp", "exclusions=cache"}, "new"},
        EditCase{"AddRemoteTarget",
                 {"add", "up", "--type", "Verzeichnis", "--source", "@/docs", "--target",
                  "nas:/srv/up", "--scheduleLimited", "true", "--scheduleFrom", "60"},
                 0, {"targetType=ssh", "scheduleFrom=60"}, "up"},
        EditCase{"SetKeysOfEachSection",
                 {"set", "docs", "SyncCycle=120", "size=true", "watchChanges=true",
                  "exclusions=*.bak"},
                 0, {"Sync item docs changed:", "SyncCycle=120", "size=true", "exclusions=*.bak"},
                 "docs"},
        EditCase{"UnknownKey", {"set", "docs", "watchChange=true"}, 2,
                 {"An item has no key watchChange", "watchChanges"}, nullptr},
        EditCase{"SetFlagNotTrueOrFalse", {"set", "docs", "enabled=yes"}, 1,
                 {"\"enabled\" is \"yes\", which is neither \"true\" nor \"false\""}, nullptr},
        EditCase{"AddFlagNotTrueOrFalse",
                 {"add", "new", "--type", "Datei", "--source", "@/docs/a", "--target",
                  "@/docs_copy/a", "--twoWaySync", "True"},
                 1, {"\"twoWaySync\" is \"True\", which is neither"}, nullptr},
        EditCase{"NumberOutOfRange", {"set", "docs", "SyncCycle=70000"}, 1,
                 {"\"SyncCycle\" is \"70000\", which is not a whole number from 0 to 65535"},
                 nullptr},
        EditCase{"NumberWithExponent", {"set", "docs", "maxGenerations=1e3"}, 1,
                 {"\"maxGenerations\" is \"1e3\", which is not a whole number from 0 to 65535"},
                 nullptr},
        EditCase{"NumberWithLetters", {"set", "docs", "maxGenerations=12abc"}, 1,
                 {"\"maxGenerations\" is \"12abc\""}, nullptr},
        EditCase{"CycleWithUnit", {"set", "docs", "SyncCycle=1h"}, 1,
                 {"\"SyncCycle\" is \"1h\""}, nullptr},
        EditCase{"CycleInHex", {"set", "docs", "SyncCycle=0x10"}, 1,
                 {"\"SyncCycle\" is \"0x10\""}, nullptr},
        EditCase{"SizeWithFraction",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/music", "--target",
                  "@/new/dst", "--maxFileMB", "2.5", "--create"},
                 1, {"\"maxFileMB\" is \"2.5\", which is not a whole number from 0 to 4294967295"},
                 nullptr},
        EditCase{"MinuteBeyondTheDay", {"set", "docs", "scheduleFrom=2000"}, 1,
                 {"\"scheduleFrom\" is \"2000\", which is not a whole number from 0 to 1439"},
                 nullptr},
        EditCase{"UntilBeyondTheDay", {"set", "docs", "scheduleUntil=1500"}, 1,
                 {"\"scheduleUntil\" is \"1500\", which is not a whole number from 0 to 1439"},
                 nullptr},
        EditCase{"DaysBeyondTheWeek", {"set", "docs", "scheduleDays=200"}, 1,
                 {"\"scheduleDays\" is \"200\", which is not a whole number from 0 to 127"},
                 nullptr},
        EditCase{"NoDays", {"set", "docs", "scheduleLimited=true", "scheduleDays=0"}, 1,
                 {"scheduleDays cannot be 0", "1 (Monday) to 127"}, nullptr},
        EditCase{"NumbersWithBlanks",
                 {"set", "docs", "maxGenerations= 12 ", "scheduleFrom=1439", "scheduleDays=65"}, 0,
                 {"maxGenerations=12\n", "scheduleFrom=1439\n", "scheduleDays=65\n"}, "docs"},
        EditCase{"MissingAccount",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/docs", "--target",
                  "nowhere:/x"},
                 1, {"\"target\" names the account \"nowhere\", which does not exist"}, nullptr},
        EditCase{"TargetInsideAnotherItemsTarget",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/music", "--target",
                  "@/docs_copy/sub", "--create"},
                 1, {"overlaps", "docs"}, nullptr},
        EditCase{"TwoWaySourceWhereAnotherItemWrites",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/docs_copy", "--target",
                  "@/other", "--twoWaySync", "true", "--create"},
                 1, {"overlaps", "docs"}, nullptr},
        EditCase{"TargetInsideAnotherItemsSource",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/elsewhere", "--target",
                  "@/docs/sub", "--create"},
                 1, {"overlaps", "a folder of sync item docs"}, nullptr},
        EditCase{"SourceInsideAnotherItemsTarget",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/docs_copy/sub",
                  "--target", "@/elsewhere", "--create"},
                 1, {"Sync item docs writes into", "a folder of sync item new"}, nullptr},
        EditCase{"OwnRootsOverlap", {"set", "docs", "target=@/docs/inner", "--create"}, 1,
                 {"its source", "overlap"}, nullptr},
        EditCase{"RemoteTargetOfAnotherItemUnderAnotherAccountName",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/elsewhere", "--target",
                  "nas2:/srv/music/sub", "--create"},
                 1, {"Sync item new would write into nas2:/srv/music/sub", "music"}, nullptr},
        EditCase{"RemoteTargetOfAnotherItemUnderAnotherNameOfItsServer",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/elsewhere", "--target",
                  "nas3:/srv/music/sub", "--create"},
                 1, {"Sync item new would write into nas3:/srv/music/sub", "music"}, nullptr},
        EditCase{"RemoteTargetInsideAnotherItemsRemoteSource",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/elsewhere", "--target",
                  "nas:/srv/photos/sub", "--create"},
                 1, {"overlaps nas:/srv/photos, a folder of sync item photos"}, nullptr},
        EditCase{"RemoteSourceWhereAnotherItemWrites",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "nas2:/srv/music/",
                  "--target", "@/elsewhere", "--create"},
                 1, {"Sync item music writes into nas:/srv/music", "a folder of sync item new"},
                 nullptr},
        EditCase{"OwnRemoteRootsOverlap", {"set", "photos", "target=nas2:/srv/photos/../photos"}, 1,
                 {"its source", "overlap"}, nullptr},
        EditCase{"WebdavAddressAndPathNameOnePlace",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "dav:/a/b", "--target",
                  "davsub:/b/c"},
                 1, {"its source", "overlap"}, nullptr},
        EditCase{"SamePathOfAnotherUserIsAnotherPlace",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/elsewhere", "--target",
                  "you:/srv/music", "--create"},
                 0, {"Sync item new added:"}, "new"},
        EditCase{"RemoteNameThatOnlyStartsLikeAnother",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "dav:/a", "--target",
                  "dav:/ab"},
                 0, {"Sync item new added:"}, "new"},
        EditCase{"EncryptedTwoWay",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/elsewhere", "--target",
                  "@/sealed", "--encryptTarget", "true", "--twoWaySync", "true", "--create"},
                 1, {"Encrypted targets are not possible with two-way synchronisation"}, nullptr},
        EditCase{"EncryptedTwoWaySet", {"set", "docs", "encryptTarget=true", "twoWaySync=true"}, 1,
                 {"Encrypted targets are not possible with two-way synchronisation"}, nullptr},
        EditCase{"EncryptedFromARemoteSource", {"set", "photos", "encryptTarget=true"}, 1,
                 {"Encrypted targets need a local source"}, nullptr},
        EditCase{"EncryptedBeforeTheKeyIsMade", {"set", "docs", "encryptTarget=true"}, 0,
                 {"encryptTarget=true"}, "docs"},
        EditCase{"MissingFolder",
                 {"add", "new", "--type", "Verzeichnisbaum", "--source", "@/docs", "--target",
                  "@/absent/dst"},
                 1, {"does not exist (--create makes it)"}, nullptr},
        EditCase{"UnknownType",
                 {"add", "new", "--type", "tree", "--source", "@/docs", "--target", "@/x"}, 1,
                 {"type cannot be \"tree\""}, nullptr},
        EditCase{"NameTaken",
                 {"add", "broken", "--type", "Verzeichnisbaum", "--source", "@/music", "--target",
                  "@/elsewhere", "--create"},
                 1, {"named broken exists already"}, nullptr},
        EditCase{"RefusedEntryStaysRefused", {"set", "broken", "SyncCycle=30"}, 1,
                 {"\"enabled\" is \"yes\""}, nullptr},
        EditCase{"RefusedEntryMended",
                 {"set", "broken", "enabled=true", "source=@/b/src", "target=@/b/dst", "--create"},
                 0, {"Sync item broken changed:", "enabled=true", "SyncCycle=60"}, "broken"}),
    [](auto const& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(Items, MissingFolderIsNotMadeWithoutCreate) {
  // Same add as the MissingFolder case, here checking the disk rather than the file.
  Outcome const refused = cli({"item", "add", "new", "--type", "Verzeichnisbaum", "--source",
                               docs().string(), "--target", (files / "absent").string()});
  // Refused as input the service would not accept, not as a usage mistake.
  EXPECT_EQ(refused.status, 1) << refused.err;
  // Without --create the missing target folder is left unmade.
  EXPECT_FALSE(fs::exists(files / "absent"));
}

TEST_F(Items, ListAndShowWhatTheFileHolds) {
  Outcome const list = cli({"item", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  // The local item is listed with its direction and both roots, in that key order.
  EXPECT_NE(
      list.out.find(
          R"({"name": "docs", "type": "Verzeichnisbaum", "direction": "one-way", "source": ")" +
          docs().string() + R"(", "target": ")" + docs_copy().string() + "\"}"),
      std::string::npos)
      << list.out;
  // A remote end is shown as account name, colon and path, as written.
  EXPECT_NE(list.out.find(R"("target": "nas:/srv/music"})"), std::string::npos) << list.out;
  // The refused entry is listed with a "refused" member.
  EXPECT_NE(list.out.find(R"({"name": "broken", "refused": )"), std::string::npos) << list.out;

  // show gives the item's settings, here the target type of the remote end.
  Outcome const show = cli({"item", "show", "music", "--json"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_NE(show.out.find("\"targetType\": \"ssh\""), std::string::npos) << show.out;
}

TEST_F(Items, RemoveTakesTheItemsOwnStateAndStatusFiles) {
  for (char const* name : {"docs", "music"}) {
    // Each item's state is state/<name>.tsv; "music" is the control whose files must survive the
    // removal of "docs".
    test_support::write_file(data_dir() / "state" / (std::string(name) + ".tsv"), "state\n");
    test_support::write_file(status_file(name), "pellimoravin-item-status 1\n");
  }
  // Without a terminal to ask on and without --yes nothing goes.
  Outcome const unasked = cli({"item", "remove", "docs"});
  // With no --yes and no terminal to ask on, the command fails with status 1 and changes nothing.
  EXPECT_EQ(unasked.status, 1) << unasked.out << unasked.err;
  EXPECT_EQ(test_support::read_file(config_file()), base);
  EXPECT_TRUE(fs::exists(status_file("docs")));

  // --yes stands for the answer that the command could not ask for.
  Outcome const removed = cli({"item", "remove", "docs", "--yes"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("Sync item docs removed."), std::string::npos) << removed.out;
  EXPECT_FALSE(fs::exists(data_dir() / "state/docs.tsv"));
  EXPECT_FALSE(fs::exists(status_file("docs")));
  EXPECT_TRUE(fs::exists(data_dir() / "state/music.tsv"));
  EXPECT_TRUE(fs::exists(status_file("music")));
  // The item's source folder stays; removal touches only the configuration and the item's own
  // files.
  EXPECT_TRUE(fs::exists(docs()));
  std::string const after = test_support::read_file(config_file());
  // The removed entry is gone, while the other two keep their exact text.
  EXPECT_EQ(entry_named(after, "docs"), "");
  EXPECT_EQ(entry_named(after, "music"), entry_named(base, "music"));
  EXPECT_EQ(entry_named(after, "broken"), entry_named(base, "broken"));
}

// A later item of the old name must not take up the renamed item's state and status.
TEST_F(Items, ARenamedItemLeavesNoFilesUnderItsOldName) {
  test_support::write_file(data_dir() / "state/docs.tsv", "state\n");
  test_support::write_file(status_file("docs"), "pellimoravin-item-status 1\n");
  // Changing a key other than the name leaves the state file where it is.
  Outcome const kept = cli({"item", "set", "docs", "SyncCycle=30"});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_TRUE(fs::exists(data_dir() / "state/docs.tsv"));
  // After the rename nothing stays under "docs", so a later item of that name starts without this
  // state.
  Outcome const renamed = cli({"item", "set", "docs", "name=papers"});
  ASSERT_EQ(renamed.status, 0) << renamed.err;
  EXPECT_FALSE(fs::exists(data_dir() / "state/docs.tsv"));
  EXPECT_FALSE(fs::exists(status_file("docs")));
  EXPECT_NE(entry_named(test_support::read_file(config_file()), "papers"), "");
}

// An entry the service refuses is shown as written and why; mended, it keeps its place in the
// file and is an item like the others; removed, it takes its status file along.
TEST_F(Items, ARefusedEntryIsShownMendedAndRemoved) {
  // show fails with status 1 for an unusable entry but still prints its values as written and the
  // reason.
  Outcome const shown = cli({"item", "show", "broken"});
  EXPECT_EQ(shown.status, 1) << "the entry is not usable";
  EXPECT_NE(shown.out.find("Sync item broken (not used: "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"enabled\" is \"yes\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  enabled=yes\n"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("  source=/nowhere/a\n"), std::string::npos) << shown.out;

  // Each entry is marked by 20 characters from its name key: 8 for "name": plus its blank and 12
  // more, e.g. "name": "broken", "t, enough to tell the four entries apart.
  std::vector<std::string> names;
  for (std::string const& entry : entries(base, "Syncitems"))
    names.push_back(entry.substr(entry.find("\"name\": "), 20));
  Outcome const mended = cli({"item", "set", "broken", "enabled=true", "source=" + docs().string(),
                              "target=" + (files / "broken_dst").string(), "--create"});
  // Mending sets a valid flag and roots that exist, --create making the target.
  ASSERT_EQ(mended.status, 0) << mended.out << mended.err;
  std::string const after = test_support::read_file(config_file());
  std::vector<std::string> names_after;
  for (std::string const& entry : entries(after, "Syncitems"))
    names_after.push_back(entry.substr(entry.find("\"name\": "), 20));
  // Same names in the same order: the mended entry kept its place in the file.
  EXPECT_EQ(names_after, names) << after;
  EXPECT_NE(entry_named(after, "broken").find("\"enabled\": \"true\""), std::string::npos) << after;
  Outcome const list = cli({"item", "list", "--json"});
  // No entry is listed as refused any more, and show now succeeds.
  EXPECT_EQ(list.out.find("\"refused\""), std::string::npos) << list.out;
  EXPECT_EQ(cli({"item", "show", "broken"}).status, 0);
  // Read back as the service reads it: nothing refused, no warning.
  Outcome const status = cli({"status"});
  // status reads the file as the service does; the mended item must not show "Not run" and no
  // warning may be counted.
  EXPECT_EQ(status.out.find("Not run"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("0 warnings."), std::string::npos) << status.out;
}

TEST_F(Items, ARefusedEntryCanBeRemoved) {
  // A refused entry can still have a status file, which its removal must take along.
  test_support::write_file(status_file("broken"), "pellimoravin-item-status 1\n");
  Outcome const removed = cli({"item", "remove", "broken", "--yes"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_NE(removed.out.find("Sync item broken removed."), std::string::npos) << removed.out;
  EXPECT_FALSE(fs::exists(status_file("broken")));
  std::string const after = test_support::read_file(config_file());
  EXPECT_EQ(entry_named(after, "broken"), "");
  EXPECT_EQ(entry_named(after, "docs"), entry_named(base, "docs"));
  EXPECT_EQ(entry_named(after, "music"), entry_named(base, "music"));
  // The list no longer mentions the removed entry anywhere.
  EXPECT_EQ(cli({"item", "list", "--json"}).out.find("broken"), std::string::npos);
}

// Keys written by hand that the service does not read (a note, a misspelled flag, another
// program's section) stay through every command's write, on the entry it changes and on the
// others, and the service still names the misspelled one.
TEST_F(Items, KeysTheServiceDoesNotReadStayThroughEveryEdit) {
  // A copy of base with keys the service does not read added by hand; every edit starts again from
  // it.
  std::string hand = base;
  // Inserts right after the first occurrence of `where`; a missing anchor fails the assertion.
  auto const insert_after = [&](std::string const& where, std::string const& what) {
    std::size_t const at = hand.find(where);
    ASSERT_NE(at, std::string::npos) << where << "\n" << hand;
    hand.insert(at + where.size(), what);
  };
  // Adding 1 steps past the opening brace of "docs", so the note becomes that entry's first
  // member.
  hand.insert(hand.find(entry_named(hand, "docs")) + 1, R"("comment": "keep me", )");
  std::string const music = entry_named(hand, "music");
  // 14 is the length of "syncflags": { with its quotes and blank, so the misspelled flag becomes
  // the first member of music's flag section.
  insert_after(music.substr(0, music.find("\"syncflags\": {") + 14), R"("watchChange": "true", )");
  // A note in the "nas" account, which the account edit below changes.
  insert_after("\"name\": \"nas\",", R"( "note": "the old box",)");
  // The first brace in the file opens the top-level object, so this adds a whole section of
  // another program.
  insert_after("{", R"("Window": {"width": "800"}, )");
  insert_after("\"Settings\": {", R"("ShowTray": "true", )");
  // Each of these must appear exactly once after every edit: neither lost nor written twice.
  std::vector<std::string> const kept{R"("comment": "keep me")", R"("watchChange": "true")",
                                      R"("note": "the old box")", R"("width": "800")",
                                      R"("ShowTray": "true")"};
  // Edits of the entry holding the misspelled flag, of the entry holding the note, of an account
  // and a rename.
  std::vector<std::vector<std::string>> const edits{
      {"item", "set", "music", "SyncCycle=100"},
      {"item", "set", "docs", "SyncCycle=90"},
      {"account", "set", "nas", "--port", "2222", "--no-check"},
      {"item", "set", "docs", "name=papers"}};
  for (auto const& edit : edits) {
    // Rewriting the hand file each time judges every edit on its own.
    write_config(hand);
    Outcome const outcome = cli(edit);
    ASSERT_EQ(outcome.status, 0) << edit[2] << ": " << outcome.out << outcome.err;
    std::string const after = test_support::read_file(config_file());
    for (std::string const& key : kept)
      EXPECT_EQ(count_of(after, key), 1u) << edit[1] << " " << edit[2] << ": " << key << "\n"
                                          << after;
  }
  // The note moves with the renamed entry.
  EXPECT_NE(entry_named(test_support::read_file(config_file()), "papers").find("keep me"),
            std::string::npos)
      << test_support::read_file(config_file());
  // With the service running, its warnings show that it still names the misspelled key.
  start();
  EXPECT_TRUE(eventually([&] {
    for (std::string const& line : lines_at("Warning"))
      if (line.find("watchChange") != std::string::npos) return true;
    return false;
  })) << log();
}

// Without Items' SetUp: the service starts from a file with no items at all.
class ItemsRunning : public FrontEnd {};

TEST_F(ItemsRunning, AnAddedItemRunsWithoutAWarning) {
  write_config(config_with_bin({}));
  // The service is already running when the command adds the item.
  start();
  test_support::write_file(files / "src/a.txt", "alpha");
  // A one-second cycle and two-way sync with --create, which makes the nested target folder.
  Outcome const added = cli({"item", "add", "fresh", "--type", "Verzeichnisbaum", "--source",
                             (files / "src").string(), "--target", (files / "dst/fresh").string(),
                             "--SyncCycle", "1", "--twoWaySync", "true", "--create"});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  // Done once the file reached the target and the item's status file was written.
  ASSERT_TRUE(eventually([&] {
    return test_support::read_file(files / "dst/fresh/a.txt") == "alpha" &&
           fs::exists(status_file("fresh"));
  })) << log();
  // The item's own status counts no errors, and the log holds no warning, error or fatal error
  // line.
  EXPECT_EQ(status_of("fresh")["errors"], "0");
  EXPECT_TRUE(lines_at("Warning").empty()) << log();
  EXPECT_TRUE(lines_at("Error").empty()) << log();
  EXPECT_TRUE(lines_at("FatalError").empty()) << log();
}

}  // namespace
