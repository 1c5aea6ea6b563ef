// Reading and writing the whole configuration file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/property_tree/json_parser.hpp>

#include "config_fixture.h"
#include "core/config/AccountsSection.h"
#include "core/config/ConfigLock.h"
#include "support/thread_io.h"
#include "utilities/Json.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace {

using namespace KVO_Core;
using boost::property_tree::wptree;
using config_test::ConfigFixture;
using config_test::wide;
using test_support::read_file;
using test_support::run;
using test_support::write_file;

constexpr char const* PHONE_ID = "0123456789abcdef0123456789abcdef";

wptree parse(std::string const& json) {
  std::wistringstream in(Utilities::util::string_to_wstring(json));
  wptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

// The text with every stored password replaced by one marker.
std::string without_ciphertexts(std::string const& text) {
  return std::regex_replace(text, std::regex(R"(\$AES256GCM\$[A-Za-z0-9+/=]*)"), "<secret>");
}

mode_t mode_of(std::filesystem::path const& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// One "Syncitem" entry: the required members, each replaced by a member of `members` with the
// same key, then the other members of `members`.
std::string item_json(std::string const& name, std::string const& members = "") {
  std::vector<std::pair<std::string, std::string>> fields{{"name", "\"" + name + "\""},
                                                          {"type", "\"Verzeichnisbaum\""},
                                                          {"source", "\"/src/" + name + "\""},
                                                          {"target", "\"/dst/" + name + "\""},
                                                          {"wildcard", "\"*\""},
                                                          {"SyncCycle", "\"60\""}};
  std::string extra;
  auto tree = parse("{" + members + "}");
  for (auto const& [key, value] : tree) {
    std::string k = Utilities::util::wstring_to_string(key);
    // The member's JSON text, cut from `members`.
    auto start = members.find("\"" + k + "\"");
    auto colon = members.find(':', start);
    std::size_t depth = 0, end = colon + 1;
    bool in_string = false;
    for (; end < members.size(); ++end) {
      char c = members[end];
      if (in_string) {
        if (c == '\\')
          ++end;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (c == ',' && depth == 0) {
        break;
      }
    }
    std::string json = members.substr(colon + 1, end - colon - 1);
    bool replaced = false;
    for (auto& field : fields) {
      if (field.first == k) {
        field.second = json;
        replaced = true;
      }
    }
    if (!replaced) extra += ", \"" + k + "\": " + json;
  }
  std::string text = "{";
  for (auto const& [key, value] : fields) {
    if (text.size() > 1) text += ", ";
    text += "\"" + key + "\": " + value;
  }
  return text + extra + "}";
}

// Restores the recycle bin's process-wide folder.
class BinFolder {
 public:
  BinFolder() : saved_(KVO_Core::recycle_bin_path()) {}
  ~BinFolder() { KVO_Core::set_recycle_bin_path(saved_); }

 private:
  std::filesystem::path saved_;
};

class ConfigFile : public ConfigFixture {
 protected:
  // The names of temporary files of the configuration in its folder.
  std::vector<std::string> temporary_files() const {
    std::vector<std::string> names;
    for (auto const& entry : std::filesystem::directory_iterator(data_folder())) {
      std::string const name = entry.path().filename().string();
      if (name.starts_with("pellimoravin.json.") && name.ends_with(".tmp")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A file with every section and every kind of entry.
  std::string full_file() const {
    std::string log_file = Utilities::util::wstring_to_string(log.file_path());
    return R"({
  "Settings": {"StartMinimzed": "true", "MinimizeInsteadOfClose": "false", "Autostart": "false",
    "StartSyncAtStart": "false", "ShowErrors": "true", "ShowWarnings": "false",
    "ShowInfos": "false", "DeleteMode": "Permanent", "RecycleBinPath": ")" +
           (home() / "bin").string() + R"(",
    "BackupProofPath": "/proofs", "RecycleBinDays": "30", "TransferLimitKB": "100",
    "Language": "de", "EncryptionRecipient": ""},
  "Logging": {"LogLevel": "Debug", "LogFilePathName": ")" +
           log_file + R"(", "RetentionDays": "7",
    "EditorPathName": "/usr/bin/editor", "NotifyEmailActive": "false", "NotifyEmail": "",
    "SmtpServer": "", "SmtpPort": "587", "SmtpUser": "", "SmtpPassword": "", "SmtpFrom": ""},
  "SshAccounts": [
    {"name": "nas", "host": "nas.local", "user": "me", "port": "2222", "hostKey": "ssh-ed25519 AAAA",
     "keyFile": "/home/me/.ssh/id", "password": "plain secret"},
    {"name": "bucket", "host": "", "user": "AKID", "s3": "true", "region": "",
     "password": "s3 secret"},
    {"name": "drive", "host": "", "user": "", "googleDrive": "true", "password": "token"}
  ],
  "Devices": {"Device": {"id": ")" +
           std::string(PHONE_ID) + R"(", "name": "Phone", "certFingerprint": "abcd"}},
  "Syncitems": {
    "Syncitem": {"compareitems": {"size": "true", "time": "true", "content": "false",
        "timeToleranceSeconds": "3"},
      "exclusions": ["*.tmp", "~*"],
      "syncflags": {"delAftercopy": "false", "twoWaySync": "true", "copyWhenTargetNewer": "false",
        "fatherSonPrinciple": "true", "maxGenerations": "5", "encryptTarget": "false",
        "maxFileMB": "100", "scheduleLimited": "true", "scheduleFrom": "480",
        "scheduleUntil": "1200", "scheduleDays": "31", "syncDeletions": "true",
        "backupProof": "false", "syncEmptyFiles": "true", "warnIfUnreachable": "false",
        "trackMoves": "true", "conflictCopies": "false", "watchChanges": "true",
        "symlinks": "asLink", "enabled": "true"},
      "name": "Fotos äöü", "type": "Verzeichnisbaum", "source": "/home/me/Fotos",
      "sourceType": "filesystem", "target": "nas:/backup/fotos", "targetType": "ssh",
      "wildcard": "*", "SyncCycle": "300"},
    "Syncitem": {"name": "plain", "type": "Datei", "source": "Backup (E:)/a.txt",
      "target": "/b.txt", "wildcard": "", "SyncCycle": "60"}
  }
})";
  }
  BinFolder bin_;
};

void expect_same_items(std::vector<SyncItem> const& a, std::vector<SyncItem> const& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].type, b[i].type);
    EXPECT_EQ(a[i].source()->path(), b[i].source()->path());
    EXPECT_EQ(a[i].source()->kind, b[i].source()->kind);
    EXPECT_EQ(a[i].target()->path(), b[i].target()->path());
    EXPECT_EQ(a[i].target()->kind, b[i].target()->kind);
    EXPECT_EQ(a[i].wildcard, b[i].wildcard);
    EXPECT_EQ(a[i].flags, b[i].flags);
    EXPECT_EQ(a[i].compare_items, b[i].compare_items);
    EXPECT_EQ(a[i].exclusions, b[i].exclusions);
    EXPECT_EQ(a[i].sync_cycle, b[i].sync_cycle);
  }
}

TEST_F(ConfigFile, FullFileReadWrittenAndReadAgainEqual) {
  ASSERT_TRUE(read_text(full_file()));
  EXPECT_TRUE(config().loaded());
  auto items = config().syncitems();
  auto accounts = config().ssh_accounts_snapshot();
  auto devices = config().devices_snapshot();
  Settings settings = config().settings.get();

  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, L"Fotos äöü");
  EXPECT_EQ(items[0].target()->kind, SyncPath::Ssh);
  EXPECT_EQ(items[0].ssh_path(items[0].target())->account().port, 2222);
  EXPECT_EQ(items[0].flags.schedule, (Schedule{true, 480, 1200, 31}));
  EXPECT_EQ(items[0].flags.symlinks, SymlinkMode::AsLink);
  EXPECT_EQ(items[0].exclusions.patterns, (std::vector<std::wstring>{L"*.tmp", L"~*"}));
  EXPECT_EQ(items[1].type, SyncItemType::File);
  ASSERT_EQ(accounts.size(), 3u);
  EXPECT_EQ(accounts[0].password(), "plain secret");
  EXPECT_EQ(accounts[1].kind, SshAccount::S3);
  EXPECT_EQ(accounts[2].kind, SshAccount::GoogleDrive);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].sshHostKey, "");
  EXPECT_EQ(settings.DeleteMode, DeleteMode::Permanent);

  ASSERT_TRUE(write());
  EXPECT_FALSE(config().modified());
  std::string first = file_text();
  EXPECT_EQ(first.find("plain secret"), std::string::npos);
  EXPECT_NE(first.find("$AES256GCM$"), std::string::npos);
  auto key = data_folder() / "secret.key";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});

  // Top-level order, the S3 region, the empty host key of a device.
  auto tree = parse(first);
  std::vector<std::wstring> keys;
  for (auto const& member : tree) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Settings", L"Logging", L"SshAccounts", L"Devices",
                                             L"Syncitems"}));
  EXPECT_NE(first.find("\"region\": \"\""), std::string::npos);
  // Entries in the form the file had (the accounts a list, the others under their singular
  // keys), and byte for byte what the whole-tree writer makes of the same tree.
  for (auto [section, entry_key] :
       {std::pair{L"SshAccounts", L""}, std::pair{L"Devices", L"Device"},
        std::pair{L"Syncitems", L"Syncitem"}}) {
    for (auto const& entry : tree.get_child(section)) EXPECT_EQ(entry.first, entry_key);
  }
  EXPECT_EQ(first, Utilities::util::wstring_to_string(Utilities::json::to_text(tree)));

  Config::unload();
  ASSERT_TRUE(config().read(wide(config_file())));
  expect_same_items(config().syncitems(), items);
  EXPECT_EQ(config().ssh_accounts_snapshot(), accounts);
  EXPECT_EQ(config().devices_snapshot(), devices);
  EXPECT_EQ(config().settings.get(), settings);

  // A second write changes only the ciphertexts, each made with a fresh nonce.
  ASSERT_TRUE(write());
  std::string second = file_text();
  EXPECT_NE(second, first);
  EXPECT_EQ(without_ciphertexts(second), without_ciphertexts(first));
}

TEST_F(ConfigFile, EmptyListsAreWrittenAsEmptyTexts) {
  ASSERT_TRUE(read_text(R"({"Syncitems": ""})"));
  EXPECT_TRUE(config().syncitems().empty());
  ASSERT_TRUE(write());
  auto tree = parse(file_text());
  EXPECT_EQ(tree.get<std::wstring>(L"Syncitems"), L"");
  EXPECT_EQ(tree.get<std::wstring>(L"SshAccounts"), L"");
  EXPECT_EQ(tree.get<std::wstring>(L"Devices"), L"");
  ASSERT_TRUE(config().read(wide(config_file())));
}

// The three ways of listing several items are read alike, and a write keeps the file's way, a
// skipped entry included.
TEST_F(ConfigFile, EveryFormOfTheItemListIsReadAndWrittenBackAsItWas) {
  std::string const a = item_json("a"), b = item_json("b"), skipped = R"({"name": "c"})";
  struct Case {
    char const* name;
    std::string section;
    // The written "Syncitems": the keys of its children, and of the children of its first one.
    std::vector<std::wstring> keys;
    std::vector<std::wstring> inner_keys;
  } const cases[] = {
      {"repeated key",
       R"({"Syncitem": )" + a + R"(, "Syncitem": )" + skipped + R"(, "Syncitem": )" + b + "}",
       {L"Syncitem", L"Syncitem", L"Syncitem"},
       {L"compareitems", L"exclusions", L"syncflags", L"name", L"type", L"source", L"sourceType",
        L"target", L"targetType", L"wildcard", L"SyncCycle"}},
      {"array", "[" + a + ", " + skipped + ", " + b + "]", {L"", L"", L""}, {}},
      {"keyed array",
       R"({"Syncitem": [)" + a + ", " + skipped + ", " + b + "]}",
       {L"Syncitem"},
       {L"", L"", L""}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Config::unload();
    ASSERT_TRUE(read_text(R"({"Syncitems": )" + c.section + "}"));
    auto names = [&] {
      std::vector<std::wstring> found;
      for (auto const& item : config().syncitems()) found.push_back(item.name);
      return found;
    };
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"a", L"b"}));
    config().set_modified();
    ASSERT_TRUE(write());
    auto const written = parse(file_text()).get_child(L"Syncitems");
    std::vector<std::wstring> keys, inner_keys;
    for (auto const& [key, child] : written) keys.push_back(key);
    if (!c.inner_keys.empty())
      for (auto const& [key, child] : written.front().second) inner_keys.push_back(key);
    EXPECT_EQ(keys, c.keys) << file_text();
    EXPECT_EQ(inner_keys, c.inner_keys) << file_text();
    Config::unload();
    ASSERT_TRUE(config().read(wide(config_file())));
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"a", L"b"}));
  }

  // The accounts' list likewise.
  Config::unload();
  ASSERT_TRUE(read_text(R"({"SshAccounts": {"SshAccount": [
      {"name": "n1", "host": "h", "user": "u", "password": ""},
      {"name": "n2", "host": "h", "user": "u", "password": ""}]}})"));
  EXPECT_EQ(config().ssh_accounts_snapshot().size(), 2u);
  config().set_modified();
  ASSERT_TRUE(write());
  auto const accounts = parse(file_text()).get_child(L"SshAccounts");
  ASSERT_EQ(accounts.size(), 1u) << file_text();
  EXPECT_EQ(accounts.front().first, L"SshAccount");
  EXPECT_EQ(accounts.front().second.size(), 2u) << file_text();
}

TEST_F(ConfigFile, BadInputTable) {
  struct Case {
    char const* name;
    std::string content;  // "<missing>": no file
    bool result;
    std::vector<char const*> lines;
    std::vector<char const*> absent = {};
  };
  std::string deep(200000, '[');
  std::string good = R"({"Syncitems": {"Syncitem": )" + item_json("a") + "}}";
  std::vector<Case> cases{
      // A file that cannot be read gets one line, which says where and what to do.
      {"malformed",
       "{\"Syncitems\": ",
       false,
       {"config_syntax_error"},
       {"config_read_error", "config_not_readable"}},
      {"empty file", "", false, {"config_syntax_error"}, {"config_not_readable"}},
      {"empty object", "{}", false, {"config_read_error", "config_not_readable"}},
      {"plain value", "\"text\"", false, {"config_read_error", "config_not_readable"}},
      {"missing file", "<missing>", false, {"config_file_to_create"}, {"config_not_readable"}},
      {"deep nesting", deep, false, {"config_file_unreadable"}, {"config_not_readable"}},
      {"deep objects", std::string(100000, '{') + "\"[\"", false, {"config_file_unreadable"}},
      // The parser skips a leading byte-order mark.
      {"byte-order mark", "\xEF\xBB\xBF" + good, true, {}},
      {"invalid UTF-8",
       R"({"Syncitems": {"Syncitem": )" + item_json("a\xff\xfe") + "}}",
       true,
       {"config_item_not_utf8", "sync_item_entry_skipped"}},
      // A section that holds no list would leave every item out without a word.
      {"items a number",
       R"({"Syncitems": 5})",
       false,
       {"config_section_not_list", "config_not_readable"}},
      {"items a text of bytes not UTF-8",
       "{\"Syncitems\": \"\xff\xfe\"}",
       false,
       {"config_section_not_list", "config_not_readable"}},
      {"items the empty text", R"({"Syncitems": ""})", true, {}, {"config_section_not_list"}},
      {"missing key",
       R"({"Syncitems": {"Syncitem": {"name": "a"}}})",
       true,
       {"config_read_sync_settings", "sync_item_entry_skipped"}},
      {"object for a text",
       R"({"Syncitems": [)" + item_json("a", R"("wildcard": {"x": "y"})") + "]}",
       true,
       {"sync_item_entry_skipped"}},
      {"empty object for a text",
       R"({"Syncitems": [)" + item_json("a", R"("exclusions": {}, "syncflags": {"delAftercopy": [],
           "twoWaySync": "", "copyWhenTargetNewer": "", "fatherSonPrinciple": "", "enabled": "true"})") +
           "]}",
       true,
       {}},
      {"number out of range",
       R"({"Syncitems": [)" + item_json("a", R"("SyncCycle": "70000")") + "]}",
       true,
       {"sync_item_entry_skipped"}},
      {"bad settings",
       R"({"Settings": {"RecycleBinDays": "x"}})",
       true,
       {"config_settings_read_error"}},
  };
  for (auto const& c : cases) {
    Config::unload();
    std::filesystem::remove(config_file());
    if (c.content != "<missing>") write_file(config_file(), c.content);
    clear_log();
    bool result = config().read(wide(config_file()));
    EXPECT_EQ(result, c.result) << c.name << "\n" << log.text();
    EXPECT_EQ(config().loaded(), c.result) << c.name;
    for (char const* id : c.lines) EXPECT_TRUE(log.has(id)) << c.name << ": " << id;
    for (char const* id : c.absent) EXPECT_FALSE(log.has(id)) << c.name << ": " << id;
    if (c.content != "<missing>") {
      EXPECT_EQ(file_text(), c.content) << c.name;
    }
    if (!c.result) {
      EXPECT_TRUE(config().syncitems().empty()) << c.name;
      EXPECT_EQ(config().settings.get(), Settings{}) << c.name;
    }
  }
}

TEST_F(ConfigFile, AnItemWithBytesThatAreNotUtf8IsSkippedAndTheOthersLoad) {
  ASSERT_TRUE(read_text(R"({"Syncitems": {"Syncitem": )" + item_json("a\xff") +
                        R"(, "Syncitem": )" + item_json("b") + "}}"));
  ASSERT_EQ(config().syncitems().size(), 1u);
  EXPECT_EQ(config().syncitems()[0].name, L"b");
  EXPECT_TRUE(log.has("config_item_not_utf8")) << log.text();
}

TEST_F(ConfigFile, EscapedAndNonAsciiTextsSurviveARoundTrip) {
  // Escapes, a surrogate pair and raw UTF-8 in an array of items, beside an entry that is skipped.
  std::string escaped = R"(\u00e9t\u00e9 \ud83d\ude00 caf)"
                        "\xC3\xA9"
                        R"( \"q\" \/)";
  std::string bad_item = R"({"name": "b\u00e4d", "type": "Datei"})";
  ASSERT_TRUE(read_text(R"({"Syncitems": [)" + item_json(escaped) + ", " + bad_item + "]}"));
  std::wstring const name = L"\u00E9t\u00E9 \U0001F600 caf\u00E9 \"q\" /";
  ASSERT_EQ(config().syncitems().size(), 1u);
  EXPECT_EQ(config().syncitems()[0].name, name);
  EXPECT_EQ(config().syncitems()[0].source()->path(), L"/src/" + name);

  ASSERT_TRUE(write());
  std::string text = file_text();
  EXPECT_NE(text.find("\"name\": \"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80 caf\xC3\xA9 \\\"q\\\" /\""),
            std::string::npos);
  auto items = parse(text).get_child(L"Syncitems");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::next(items.begin())->first, L"");
  EXPECT_EQ(std::next(items.begin())->second, parse(bad_item));

  Config::unload();
  ASSERT_TRUE(config().read(wide(config_file())));
  EXPECT_EQ(config().syncitems().at(0).name, name);
  ASSERT_TRUE(write());
  EXPECT_EQ(file_text(), text);
}

TEST_F(ConfigFile, SkippedEntriesAndSectionsSurviveTheNextWrite) {
  std::string bad_item = R"({"name": "typo", "type": "Datei", "sourc": "/s", "target": "/t",
      "wildcard": "", "SyncCycle": "60", "mine": "kept"})";
  std::string bad_account = R"({"name": "nopass", "host": "h", "user": "u"})";
  std::string bad_device = R"({"id": "NOT-HEX", "name": "x", "certFingerprint": "y"})";
  std::string bad_settings = R"({"StartMinimzed": "false", "MinimizeInsteadOfClose": "false",
      "Autostart": "false", "StartSyncAtStart": "false", "RecycleBinDays": "70000"})";
  std::string text = R"({"Settings": )" + bad_settings + R"(,
    "SshAccounts": {"SshAccount": )" +
                     bad_account +
                     R"(, "SshAccount": {"name": "ok", "host": "h", "user": "u", "password": ""}},
    "Devices": {"Device": {"id": ")" +
                     std::string(PHONE_ID) +
                     R"(", "name": "p", "certFingerprint": "c"}, "Device": )" + bad_device + R"(},
    "Syncitems": {"Syncitem": )" +
                     item_json("first") + R"(, "Syncitem": )" + bad_item + R"(, "Syncitem": )" +
                     item_json("last") + "}}";
  ASSERT_TRUE(read_text(text));
  EXPECT_EQ(config().syncitems().size(), 2u);
  EXPECT_EQ(config().ssh_accounts_snapshot().size(), 1u);
  EXPECT_EQ(config().devices_snapshot().size(), 1u);
  EXPECT_TRUE(log.has("ssh_account_entry_skipped"));
  EXPECT_TRUE(log.has("device_entry_skipped"));

  // An edit in memory, then the write that must not drop what was skipped.
  config().add(SyncItem(L"added", SyncItemType::Tree, L"/a", L"/b", L""), false);
  ASSERT_TRUE(write());
  auto written = parse(file_text());
  EXPECT_EQ(written.get_child(L"Settings"), parse(bad_settings));
  auto const& items = written.get_child(L"Syncitems");
  std::vector<std::wstring> names;
  for (auto const& [key, entry] : items) names.push_back(entry.get<std::wstring>(L"name"));
  EXPECT_EQ(names, (std::vector<std::wstring>{L"first", L"typo", L"last", L"added"}));
  EXPECT_EQ(std::next(items.begin())->second, parse(bad_item));
  auto const& accounts = written.get_child(L"SshAccounts");
  EXPECT_EQ(accounts.begin()->second, parse(bad_account));
  auto const& devices = written.get_child(L"Devices");
  EXPECT_EQ(std::next(devices.begin())->second, parse(bad_device));

  // A value set in memory since the read goes into the kept section.
  config().settings.update([](Settings& s) { s.EncryptionRecipient = "age1recipient"; });
  ASSERT_TRUE(write());
  auto with_recipient = parse(bad_settings);
  with_recipient.push_back({L"EncryptionRecipient", wptree(L"age1recipient")});
  EXPECT_EQ(parse(file_text()).get_child(L"Settings"), with_recipient);

  // And they survive a second round as well.
  Config::unload();
  ASSERT_TRUE(config().read(wide(config_file())));
  ASSERT_TRUE(write());
  EXPECT_EQ(std::next(parse(file_text()).get_child(L"Syncitems").begin())->second, parse(bad_item));
}

// The English texts, so that a refusal can be checked for the key and value it names; the other
// tests of this program expect untranslated message ids.
struct EnglishTexts {
  EnglishTexts() {
    namespace tr = Utilities::translation;
    tr::init_locale({});
    tr::init(tr::locale_dir());
    tr::set_language("en");
  }
  ~EnglishTexts() {
    Utilities::translation::init(std::filesystem::path("/nonexistent-catalogues"));
  }
};

// A remote side whose account is missing would run against an empty server address: the item is
// refused with the account's name and stays in the file as written.
TEST_F(ConfigFile, RemoteSideOfAnUnknownAccountIsRefusedAndKeptAsWritten) {
  EnglishTexts english;
  std::string const refused = item_json("a", R"("source": "nas:/data", "sourceType": "ssh")");
  ASSERT_TRUE(read_text(R"({"Syncitems": [)" + refused + ", " + item_json("b") + "]}"));
  ASSERT_EQ(config().syncitems().size(), 1u);
  EXPECT_EQ(config().syncitems()[0].name, L"b");
  auto const refusal = config().find_refused(L"a");
  ASSERT_TRUE(refusal);
  EXPECT_NE(refusal->reason.find(L"\"nas\""), std::wstring::npos) << refusal->reason;
  EXPECT_EQ(refusal->source, L"nas:/data");
  ASSERT_TRUE(write());
  EXPECT_EQ(parse(file_text()).get_child(L"Syncitems").begin()->second, parse(refused));

  // With the account added the next reading uses the item and forgets the refusal.
  ASSERT_TRUE(read_text(R"({"SshAccounts": [{"name": "nas", "host": "h", "user": "u",
      "password": ""}], "Syncitems": [)" +
                        refused + ", " + item_json("b") + "]}"));
  EXPECT_EQ(config().syncitems().size(), 2u);
  EXPECT_TRUE(config().refused_items().empty());
}

// What another writer may be writing under (the plain ".tmp" name, a name like ours) is neither
// cleared nor written through.
TEST_F(ConfigFile, AnotherWritersTemporaryFilesAreLeftAlone) {
  ASSERT_TRUE(read_text(full_file()));
  std::filesystem::create_directory(data_folder() / "pellimoravin.json.tmp");
  write_file(data_folder() / "pellimoravin.json.Ab3xZ9.tmp", "half a file");
  ASSERT_TRUE(write());
  EXPECT_TRUE(std::filesystem::is_directory(data_folder() / "pellimoravin.json.tmp"));
  EXPECT_EQ(read_file(data_folder() / "pellimoravin.json.Ab3xZ9.tmp"), "half a file");
  EXPECT_NE(file_text().find("$AES256GCM$"), std::string::npos);
  EXPECT_EQ(temporary_files(),
            (std::vector<std::string>{"pellimoravin.json.Ab3xZ9.tmp", "pellimoravin.json.tmp"}));
}

TEST_F(ConfigFile, APasswordThatCannotBeEncryptedFailsTheWholeWrite) {
  ASSERT_TRUE(read_text(full_file()));
  std::string before = file_text();
  std::filesystem::create_directories(data_folder() / "secret.key");
  EXPECT_FALSE(write());
  EXPECT_TRUE(log.has("config_write_error"));
  EXPECT_EQ(file_text(), before);
  EXPECT_EQ(temporary_files(), std::vector<std::string>{});
}

TEST_F(ConfigFile, UndecryptablePasswordIsKeptVerbatim) {
  // Encrypted under another installation's key.
  std::string stored = "$AES256GCM$" + std::string(40, 'A');
  ASSERT_TRUE(read_text(R"({"SshAccounts": [{"name": "nas", "host": "h", "user": "u",
      "password": ")" + stored +
                        R"("}]})"));
  EXPECT_TRUE(log.has("ssh_password_not_decryptable"));
  auto account = config().ssh_account_at(0).value();
  EXPECT_EQ(account.password(), "");
  EXPECT_EQ(account.stored_password, stored);
  ASSERT_TRUE(write());
  EXPECT_NE(file_text().find(stored), std::string::npos);
  account.set_password("new");
  config().update_ssh_account(0, account);
  ASSERT_TRUE(write());
  EXPECT_EQ(file_text().find(stored), std::string::npos);
  Config::unload();
  ASSERT_TRUE(config().read(wide(config_file())));
  EXPECT_EQ(config().ssh_account_at(0)->password(), "new");
}

TEST_F(ConfigFile, AccountValues) {
  struct Case {
    char const* members;
    std::uint16_t port;
    int kind;
    bool warning;
  };
  for (auto const& c :
       std::vector<Case>{{R"("port": "2222")", 2222, 0, false},
                         {R"("port": "abc")", 22, 0, true},
                         {R"("port": "2222x")", 22, 0, true},
                         {R"("port": "1e3")", 22, 0, true},
                         {R"("port": " 2222 ")", 2222, 0, false},
                         {R"("port": "70000")", 22, 0, true},
                         {R"("port": "-1")", 22, 0, true},
                         {R"("port": "99999999999999999999")", 22, 0, true},
                         {R"("port": "65535")", 65535, 0, false},
                         {R"("googleDrive": "true", "dropbox": "true")", 22, 3, false},
                         {R"("oneDrive": "false")", 22, 0, false},
                         {R"("s3": "True")", 22, 0, false}}) {
    Config::unload();
    clear_log();
    ASSERT_TRUE(read_text(R"({"SshAccounts": [{"name": "n", "host": "h", "user": "u",
        "password": "p", )" +
                          std::string(c.members) + "}]}"));
    auto account = config().ssh_account_at(0).value();
    EXPECT_EQ(account.port, c.port) << c.members;
    EXPECT_EQ(account.kind, c.kind) << c.members;
    EXPECT_EQ(log.has("ssh_account_port_invalid"), c.warning) << c.members;
  }
}

TEST_F(ConfigFile, SyncItemValues) {
  EnglishTexts english;
  struct Case {
    std::string name;
    std::string extra;
    bool loads;
    std::function<void(SyncItem const&)> check;
    // Refused: what the reason names.
    std::vector<std::wstring> reason = {};
  };
  std::string flags = R"(, "syncflags": {"delAftercopy": "false", "twoWaySync": "false",
      "copyWhenTargetNewer": "false", "fatherSonPrinciple": "false", "enabled": "true")";
  // The flags with the required `key` given the JSON text `value` instead of "false".
  auto const flags_with = [&](std::string const& key, std::string const& value) {
    std::string changed = flags;
    std::string const was = "\"" + key + "\": \"false\"";
    changed.replace(changed.find(was), was.size(), "\"" + key + "\": " + value);
    return changed + "}";
  };
  std::vector<Case> cases{
      {"no syncflags", "", true,
       [](SyncItem const& i) {
         EXPECT_TRUE(i.flags.enabled && i.flags.warnIfUnreachable && i.flags.conflictCopies);
         EXPECT_EQ(i.compare_items, CompareItems{});
       }},
      {"syncflags with one flag", R"(, "syncflags": {"watchChanges": "true"})", true,
       [](SyncItem const& i) {
         EXPECT_TRUE(i.flags.watchChanges && i.flags.enabled);
         EXPECT_FALSE(i.flags.twoWaySync || i.flags.delAftercopy);
       }},
      {"only tolerance", R"(, "compareitems": {"timeToleranceSeconds": "5"})", true,
       [](SyncItem const& i) {
         EXPECT_TRUE(i.compare_items.items.empty());
         EXPECT_EQ(i.compare_items.timeToleranceSeconds, 5);
       }},
      {"schedule at the ends of its ranges",
       flags + R"(, "scheduleFrom": "1439", "scheduleUntil": " 0 ", "scheduleDays": "0"})", true,
       [](SyncItem const& i) {
         EXPECT_EQ(i.flags.schedule.from, 1439);
         EXPECT_EQ(i.flags.schedule.until, 0);
         EXPECT_EQ(i.flags.schedule.days, 127);
       }},
      {"largest numbers", flags + R"(, "maxFileMB": "4294967295", "maxGenerations": "65535"})",
       true,
       [](SyncItem const& i) {
         EXPECT_EQ(i.flags.maxFileMB, 4294967295u);
         EXPECT_EQ(i.flags.maxGenerations, 65535);
       }},
      {"maxFileMB no digits",
       flags + R"(, "maxFileMB": "lots"})",
       false,
       nullptr,
       {L"maxFileMB", L"lots"}},
      {"maxGenerations no digits",
       flags + R"(, "maxGenerations": "three"})",
       false,
       nullptr,
       {L"maxGenerations", L"three"}},
      {"maxGenerations negative",
       flags + R"(, "maxGenerations": "-1"})",
       false,
       nullptr,
       {L"maxGenerations", L"-1"}},
      {"cycle with blanks", R"(, "SyncCycle": " 30 ")", true,
       [](SyncItem const& i) { EXPECT_EQ(i.sync_cycle, 30); }},
      {"flag True",
       flags + R"(, "trackMoves": "True"})",
       false,
       nullptr,
       {L"\"trackMoves\"", L"\"True\""}},
      {"flag yes",
       flags_with("twoWaySync", R"("yes")"),
       false,
       nullptr,
       {L"\"twoWaySync\"", L"\"yes\""}},
      {"flag json number",
       flags_with("twoWaySync", "1"),
       false,
       nullptr,
       {L"\"twoWaySync\"", L"\"1\""}},
      {"flag empty",
       flags_with("fatherSonPrinciple", R"("")"),
       false,
       nullptr,
       {L"\"fatherSonPrinciple\"", L"\"\""}},
      {"flag outside syncflags' required ones",
       R"(, "syncflags": {"watchChanges": "on"})",
       false,
       nullptr,
       {L"\"watchChanges\"", L"\"on\""}},
      {"compare flag",
       R"(, "compareitems": {"size": "true", "content": "False"})",
       false,
       nullptr,
       {L"\"content\"", L"\"False\""}},
      {"unknown compare key ignored", R"(, "compareitems": {"size": "true", "colour": "red"})",
       true,
       [](SyncItem const& i) {
         EXPECT_EQ(i.compare_items.items, std::set<CompareItem>{CompareItem::Size});
       }},
      {"unknown account",
       R"(, "target": "gdrive:/Backup", "targetType": "ssh")",
       false,
       nullptr,
       {L"\"target\"", L"\"gdrive\""}},
      {"remote side without account",
       R"(, "target": "/Backup", "targetType": "ssh")",
       false,
       nullptr,
       {L"\"target\""}},
      {"configured account", R"(, "target": "nas:/Backup", "targetType": "ssh")", true,
       [](SyncItem const& i) {
         EXPECT_EQ(i.target()->kind, SyncPath::Ssh);
         EXPECT_EQ(i.target()->path(), L"nas:/Backup");
       }},
      {"json literal true", R"(, "syncflags": {"delAftercopy": true, "twoWaySync": false,
          "copyWhenTargetNewer": false, "fatherSonPrinciple": false, "enabled": true})",
       true, [](SyncItem const& i) { EXPECT_TRUE(i.flags.delAftercopy); }},
      {"type message id", R"(, "type": "sync_item_type_dir")", true,
       [](SyncItem const& i) { EXPECT_EQ(i.type, SyncItemType::Directory); }},
      {"type unknown", R"(, "type": "folder")", true,
       [](SyncItem const& i) { EXPECT_EQ(i.type, SyncItemType::None); }},
      {"symlinks unknown",
       R"(, "syncflags": {"symlinks": "links"})",
       false,
       nullptr,
       {L"\"symlinks\"", L"\"links\"", L"\"asLink\""}},
      {"symlinks as written", R"(, "syncflags": {"symlinks": "asLink"})", true,
       [](SyncItem const& i) { EXPECT_EQ(i.flags.symlinks, SymlinkMode::AsLink); }},
      {"exclusions with empty", R"(, "exclusions": ["*.tmp", ""])", true,
       [](SyncItem const& i) {
         EXPECT_EQ(i.exclusions.patterns, std::vector<std::wstring>{L"*.tmp"});
       }},
      {"filesystem side stays local", R"(, "source": "nas:/x")", true,
       [](SyncItem const& i) { EXPECT_EQ(i.source()->kind, SyncPath::Filesystem); }},
  };
  // Numbers the service would read as other numbers (a prefix, a wrap, a mask) refuse the item,
  // which names the key, the value and the key's range.
  struct BadNumber {
    std::string key;
    std::string value;
    std::wstring range;
  };
  for (BadNumber const& bad : std::vector<BadNumber>{
           {"maxGenerations", "1e3", L"0 to 65535"},
           {"maxGenerations", "12abc", L"0 to 65535"},
           {"maxGenerations", "70000", L"0 to 65535"},
           {"SyncCycle", "1h", L"0 to 65535"},
           {"SyncCycle", "0x10", L"0 to 65535"},
           {"SyncCycle", " 30s", L"0 to 65535"},
           {"maxFileMB", "2.5", L"0 to 4294967295"},
           {"maxFileMB", "-1", L"0 to 4294967295"},
           {"maxFileMB", "4294967296", L"0 to 4294967295"},
           {"scheduleFrom", "2000", L"0 to 1439"},
           {"scheduleUntil", "1500", L"0 to 1439"},
           {"scheduleDays", "200", L"0 to 127"},
           {"scheduleDays", "128", L"0 to 127"},
           {"timeToleranceSeconds", "2s", L"0 to 65535"},
       }) {
    std::string const member = "\"" + bad.key + "\": \"" + bad.value + "\"";
    std::string extra = flags + ", " + member + "}";
    if (bad.key == "SyncCycle") extra = ", " + member;
    if (bad.key == "timeToleranceSeconds") extra = R"(, "compareitems": {)" + member + "}";
    cases.push_back({bad.key + " " + bad.value,
                     extra,
                     false,
                     nullptr,
                     {Utilities::util::string_to_wstring("\"" + bad.key + "\""),
                      Utilities::util::string_to_wstring("\"" + bad.value + "\""), bad.range}});
  }
  for (auto const& c : cases) {
    Config::unload();
    std::string entry = item_json("a", c.extra.empty() ? "" : c.extra.substr(2));
    std::string text = R"({"SshAccounts": [{"name": "nas", "host": "h", "user": "u",
        "password": ""}], "Syncitems": [)" +
                       entry + "]}";
    ASSERT_TRUE(read_text(text)) << c.name;
    auto items = config().syncitems();
    ASSERT_EQ(items.size(), c.loads ? 1u : 0u) << c.name;
    if (c.loads && c.check) c.check(items[0]);
    auto const refused = config().refused_items();
    ASSERT_EQ(refused.size(), c.loads ? 0u : 1u) << c.name;
    if (c.loads) continue;
    EXPECT_EQ(refused[0].name, L"a") << c.name;
    for (auto const& part : c.reason)
      EXPECT_NE(refused[0].reason.find(part), std::wstring::npos)
          << c.name << ": " << Utilities::util::wstring_to_string(refused[0].reason);
  }
}

TEST_F(ConfigFile, ItemsWrittenAndReadBackAlike) {
  config().add(SshAccount{}, true);
  SyncItem no_type(L"t0", SyncItemType::None, L"/s", L"/t", L"");
  SyncItem sideless;
  sideless.name = L"sideless";
  config().add(no_type, false);
  config().add(sideless, false);
  ASSERT_TRUE(write());
  Config::unload();
  ASSERT_TRUE(config().read(wide(config_file())));
  auto items = config().syncitems();
  EXPECT_EQ(mode_of(config_file()), 0600);
  ASSERT_EQ(items.size(), 1u);  // the item without sides is written without them and dropped
  EXPECT_EQ(items[0].type, SyncItemType::None);
  EXPECT_EQ(
      parse(file_text()).get_child(L"Syncitems").begin()->second.get<std::wstring>(L"exclusions"),
      L"");
}

TEST_F(ConfigFile, ChangeDetection) {
  ASSERT_TRUE(read_text(full_file()));
  config().pathname(wide(config_file()));
  EXPECT_FALSE(config().file_changed_on_disk());
  ASSERT_TRUE(write());
  EXPECT_FALSE(config().file_changed_on_disk());

  // Another program's edit, even to an older time.
  ASSERT_EQ(run("touch -d '2001-01-01 00:00:00' '" + config_file().string() + "'"), 0);
  EXPECT_TRUE(config().file_changed_on_disk());
  ASSERT_TRUE(config().read(wide(config_file())));
  EXPECT_FALSE(config().file_changed_on_disk());

  // A same-size replacement by rename that even keeps the time.
  std::string text = file_text();
  std::string changed = text;
  changed[changed.find("Fotos")] = 'f';
  write_file(home() / "replacement", changed);
  ASSERT_EQ(
      run("touch -r '" + config_file().string() + "' '" + (home() / "replacement").string() +
          "' && mv '" + (home() / "replacement").string() + "' '" + config_file().string() + "'"),
      0);
  EXPECT_TRUE(config().file_changed_on_disk());

  // Writing now would destroy that edit: refused, and the edit stays.
  EXPECT_FALSE(write());
  EXPECT_TRUE(log.has("config_changed_not_written"));
  EXPECT_EQ(file_text(), changed);

  // A vanished file is a change; one missing at the read and still missing is not.
  std::filesystem::remove(config_file());
  EXPECT_TRUE(config().file_changed_on_disk());
  EXPECT_FALSE(config().read(wide(config_file())));
  EXPECT_FALSE(config().file_changed_on_disk());
  write_file(config_file(), "{}");
  EXPECT_TRUE(config().file_changed_on_disk());
}

// Once another program changed the file, a pass asks for each item it ran whether the file still
// holds it: the file is read once per change, and every change is seen, an edit in place that
// keeps the size and sets the time back too.
TEST_F(ConfigFile, AChangedFileIsReadOncePerChangeToTellWhichItemsItLacks) {
  auto const file_of = [](std::vector<std::string> const& names) {
    std::string text = "{\"Syncitems\": {";
    for (std::string const& name : names)
      text += (text.back() == '{' ? "" : ", ") + std::string("\"Syncitem\": ") + item_json(name);
    return text + "}}";
  };
  ASSERT_TRUE(read_text(file_of({"a", "b"})));
  config().pathname(wide(config_file()));
  std::vector<SyncItem> const items = config().syncitems();
  ASSERT_EQ(items.size(), 2u);
  auto const lacking = [&] {
    std::string names;
    for (SyncItem const& item : items)
      if (config().file_lacks_item(item)) names += Utilities::util::wstring_to_string(item.name);
    return names;
  };
  EXPECT_EQ(lacking(), "");

  write_file(config_file(), file_of({"a", "c"}));
  std::uint64_t before = test_support::reads_of_this_thread();
  EXPECT_EQ(lacking(), "b");
  EXPECT_GT(test_support::reads_of_this_thread(), before);
  // What looking at the count costs by itself.
  before = test_support::reads_of_this_thread();
  std::uint64_t const looking = test_support::reads_of_this_thread() - before;
  before = test_support::reads_of_this_thread();
  for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(lacking(), "b");
  EXPECT_EQ(test_support::reads_of_this_thread() - before, looking)
      << "read again though it did not change";

  struct stat was {};
  ASSERT_EQ(::stat(config_file().c_str(), &was), 0);
  // The change time has a coarse clock.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  write_file(config_file(), file_of({"d", "c"}));
  timespec const times[2] = {was.st_atim, was.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, config_file().c_str(), times, 0), 0);
  struct stat is {};
  ASSERT_EQ(::stat(config_file().c_str(), &is), 0);
  ASSERT_EQ(is.st_ino, was.st_ino);
  ASSERT_EQ(is.st_size, was.st_size);
  EXPECT_EQ(lacking(), "ab");
}

// It holds the accounts' passwords and tokens: whatever the file allowed, the write makes it the
// owner's alone.
TEST_F(ConfigFile, WriteMakesTheFileTheOwnersAlone) {
  for (mode_t const mode : {0644, 0640, 0666, 0600, 0400}) {
    ASSERT_TRUE(read_text(full_file()));
    std::filesystem::permissions(config_file(), std::filesystem::perms(mode));
    ASSERT_TRUE(write()) << std::oct << mode;
    EXPECT_EQ(mode_of(config_file()), 0600) << std::oct << mode;
  }
}

// A Logging section kept as the person wrote it for a mistake of its own still has its typed
// password stored encrypted, and the file made the owner's alone.
TEST_F(ConfigFile, APlainMailPasswordInAMistakenSectionIsStoredEncrypted) {
  std::string text = full_file();
  text.replace(text.find(R"("SmtpPassword": "")"), 18, R"("SmtpPassword": "mail secret")");
  std::string const level = R"("LogLevel": ")";
  std::size_t const at = text.find(level) + level.size();
  text.replace(at, text.find('"', at) - at, "Verbose");
  ASSERT_TRUE(read_text(text));
  std::filesystem::permissions(config_file(), std::filesystem::perms(0644));
  EXPECT_TRUE(config().holds_plain_passwords());
  ASSERT_TRUE(write());
  EXPECT_EQ(file_text().find("mail secret"), std::string::npos) << file_text();
  EXPECT_NE(file_text().find(R"("LogLevel": "Verbose")"), std::string::npos) << "kept as written";
  EXPECT_EQ(mode_of(config_file()), 0600);
  ASSERT_TRUE(config().read(wide(config_file())));
  EXPECT_FALSE(config().holds_plain_passwords());
}

// An account entry the read refuses keeps its text, but a secret typed into it is stored encrypted
// by the next write, and the file made the owner's alone; an address with a password in it is
// refused with the command that stores the password properly.
TEST_F(ConfigFile, SecretsOfRefusedAccountsDoNotStayReadable) {
  struct Case {
    char const* name;
    char const* entry;
    char const* secret;  // gone from the file after the write, or null where it cannot be
    char const* said;    // in the refusal
  };
  std::string const no_user =
      Utilities::translation::translate_utf8("config_missing_key", {"user"});
  std::string const advice = Utilities::translation::translate_utf8("config_url_password", {"dav"});
  Case const cases[] = {
      {"no user", R"({"name": "nouser", "host": "h", "password": "typed secret"})", "typed secret",
       no_user.c_str()},
      {"no user, a store's secret",
       R"({"name": "od", "host": "", "oneDrive": "true", "password": "", "clientSecret": "cs42"})",
       "cs42", no_user.c_str()},
      {"a password in the address",
       R"({"name": "dav", "host": "", "user": "me", "password": "", "url": "https://me:hunter2@dav.example/x"})",
       nullptr, advice.c_str()},
  };
  // The other accounts' secrets stored: only the refused entry's can hold the file open.
  ASSERT_TRUE(read_text(full_file()));
  ASSERT_TRUE(write());
  std::string const stored = file_text();
  std::string const list = R"("SshAccounts": [)";
  ASSERT_NE(stored.find(list), std::string::npos) << stored;
  for (Case const& c : cases) {
    std::string text = stored;
    text.insert(text.find(list) + list.size(), std::string("\n    ") + c.entry + ",");
    ASSERT_TRUE(read_text(text)) << c.name;
    std::filesystem::permissions(config_file(), std::filesystem::perms(0644));
    bool refused = false;
    for (RefusedPart const& part : config().refused_parts())
      refused = refused ||
                (part.kind == RefusedPart::Kind::Account &&
                 Utilities::util::wstring_to_string(part.reason).find(c.said) != std::string::npos);
    EXPECT_TRUE(refused) << c.name;
    EXPECT_TRUE(config().holds_plain_passwords()) << c.name << ": no write would narrow the file";
    ASSERT_TRUE(write()) << c.name;
    EXPECT_EQ(mode_of(config_file()), 0600) << c.name;
    if (c.secret) {
      EXPECT_EQ(file_text().find(c.secret), std::string::npos) << c.name;
    }
    ASSERT_TRUE(config().read(wide(config_file()))) << c.name;
    EXPECT_EQ(config().ssh_accounts_snapshot().size(), 3u) << c.name << ": still refused";
  }
}

// Passwords typed into the file: each one named once at Warning, and stored encrypted by the next
// write, after which a read finds none.
TEST_F(ConfigFile, PlainPasswordsAreNamedAndStoredEncryptedByTheNextWrite) {
  std::string text = full_file();
  text.replace(text.find(R"("SmtpPassword": "")"), 18, R"("SmtpPassword": "mail secret")");
  ASSERT_TRUE(read_text(text));
  EXPECT_TRUE(config().holds_plain_passwords());
  std::string const logged = log.text();
  for (char const* name : {"nas", "bucket", "drive"})
    EXPECT_NE(logged.find(Utilities::translation::translate_utf8("config_password_plain",
                                                                 {name, config_file().string()})),
              std::string::npos)
        << name << " in:\n"
        << logged;
  EXPECT_NE(logged.find(Utilities::translation::translate_utf8("config_smtp_password_plain",
                                                               {config_file().string()})),
            std::string::npos)
      << logged;
  ASSERT_TRUE(write());
  EXPECT_FALSE(config().holds_plain_passwords());
  for (char const* secret : {"plain secret", "s3 secret", "\"token\"", "mail secret"})
    EXPECT_EQ(file_text().find(secret), std::string::npos) << secret;

  clear_log();
  ASSERT_TRUE(config().read(wide(config_file())));
  EXPECT_FALSE(config().holds_plain_passwords());
  EXPECT_EQ(config().ssh_account_at(0)->password(), "plain secret");
  EXPECT_EQ(log.text().find("Warning"), std::string::npos) << log.text();
}

// Another process holds the configuration's lock and changes the file: a write waits for it and
// then refuses to replace the change, instead of writing over it unseen.
TEST_F(ConfigFile, AWriteWaitsForAnotherWritersLockAndKeepsItsChange) {
  ASSERT_TRUE(read_text(full_file()));
  config().pathname(wide(config_file()));
  std::string const theirs = file_text() + "\n";
  // Only system calls in the child: the test's other threads may hold the allocator's lock.
  std::string const lock_file = ConfigLock::file_of(config_file()).string();
  std::string const next = config_file().string() + ".theirs";
  std::string const target = config_file().string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t const child = ::fork();
  if (child == 0) {
    int const lock = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) _exit(1);
    if (::write(ready[1], "x", 1) != 1) _exit(1);
    ::usleep(500 * 1000);
    int const out = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || ::write(out, theirs.data(), theirs.size()) != ssize_t(theirs.size())) _exit(1);
    ::close(out);
    _exit(::rename(next.c_str(), target.c_str()) == 0 ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  SshAccount added;
  added.set_name("mine");
  config().add(added, false);
  bool const written = write();
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (written) {
    EXPECT_NE(file_text().find("\"mine\""), std::string::npos) << "said written, but lost";
  } else {
    EXPECT_EQ(file_text(), theirs);
    EXPECT_TRUE(log.has("config_changed_not_written"));
  }
  EXPECT_FALSE(written) << "the write did not wait for the lock";
}

TEST_F(ConfigFile, WriteThroughALinkKeepsTheLink) {
  auto real = home() / "dotfiles" / "pellimoravin.json";
  write_file(real, full_file());
  std::filesystem::create_directories(data_folder());
  std::filesystem::create_symlink(real, config_file());
  ASSERT_TRUE(config().read(wide(config_file())));
  ASSERT_TRUE(write());
  EXPECT_TRUE(std::filesystem::is_symlink(config_file()));
  EXPECT_NE(read_file(real).find("$AES256GCM$"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(ConfigFile, KeyFilesThatCannotServe) {
  struct Case {
    char const* name;
    std::function<void(std::filesystem::path const&)> make_key;
    bool written;
  };
  std::vector<Case> cases{
      {"31 bytes", [](auto const& key) { write_file(key, std::string(31, 'k')); }, false},
      {"33 bytes", [](auto const& key) { write_file(key, std::string(33, 'k')); }, false},
      {"directory", [](auto const& key) { std::filesystem::create_directories(key); }, false},
      {"empty", [](auto const& key) { write_file(key, ""); }, true},
  };
  for (auto const& c : cases) {
    // A home of its own per case: keys are cached per key-file path for the process's life.
    auto case_home = home() / c.name;
    test_support::ScopedEnv home_env("HOME", case_home.c_str());
    Config::unload();
    clear_log();
    auto file = case_home / "Library/Application Support/pellimoravin/pellimoravin.json";
    std::string text = R"({"SshAccounts": [{"name": "n", "host": "h", "user": "u",
        "password": "plain"}]})";
    write_file(file, text);
    c.make_key(file.parent_path() / "secret.key");
    ASSERT_TRUE(config().read(wide(file))) << c.name;
    EXPECT_EQ(config().write(wide(file)), c.written) << c.name;
    if (c.written) {
      EXPECT_EQ(std::filesystem::file_size(file.parent_path() / "secret.key"), 32u);
      EXPECT_EQ(read_file(file).find("plain"), std::string::npos);
    } else {
      EXPECT_EQ(read_file(file), text) << c.name;
      EXPECT_TRUE(log.has("config_write_error")) << c.name;
    }
  }
}

}  // namespace
