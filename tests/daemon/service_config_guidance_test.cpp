// What the running service says about the configuration a user writes: every JSON example of the
// README is read without a warning; the three ways of listing items, misplaced and misspelled
// keys and a partial section run what they should and are named in one line each; a missing
// file, a syntax error, a "Syncitems" that is no list and an item that is not UTF-8 say what is
// wrong.
#include <cctype>
#include <regex>
#include <string_view>

#include "service_fixture.h"

namespace {

using namespace service_test;

// reading() cuts the log at the first line that contains this text, and start_and_wait() waits
// until it appears exactly once, which is why tests that start the service again remove the log
// file first.
constexpr char const* STARTED = "Sync service started.";
// Holds the syncflags members without their braces, so a case can append more members after a
// comma, as MisspelledFlagAndCriterion and ItemKeyAmongTheFlags do.
constexpr char const* FLAGS = R"("delAftercopy": "false", "twoWaySync": "false", )"
                              R"("copyWhenTargetNewer": "false", "fatherSonPrinciple": "false", )"
                              R"("enabled": "true")";

// Adds item builders, log filters and a result check on top of Service, for use by every test
// below.
class ServiceGuidance : public Service {
 public:
  // An item's name becomes its file name plus ".txt", so a name with a non-UTF-8 byte also gives a
  // path with that byte.
  fs::path source(std::string const& name) const { return files.path() / "src" / (name + ".txt"); }
  fs::path target(std::string const& name) const { return files.path() / "dst" / (name + ".txt"); }

  // One file item, with `extra` members (each with a leading comma) and `flags` in its syncflags.
  std::string item(std::string const& name, std::string const& extra = "",
                   std::string const& flags = FLAGS) const {
    // Each call writes the source file as a side effect, and ran() later looks for exactly this
    // text in the target.
    test_support::write_file(source(name), "content of " + name);
    // Only the paths go through json_text. The name is spliced in as it stands, which lets a test
    // put raw bytes into the JSON. `extra` is inserted after SyncCycle and before syncflags, so it
    // must begin with a comma.
    return R"({"name": ")" + name + R"(", "type": "Datei", "source": ")" +
           json_text(source(name).string()) + R"(", "target": ")" +
           json_text(target(name).string()) + R"(", "wildcard": "", "SyncCycle": "1")" + extra +
           R"(, "syncflags": {)" + flags + "}}";
  }

 protected:
  // The lines of the first reading: those logged before the service said it started.
  std::vector<std::string> reading() const {
    std::vector<std::string> lines;
    for (std::string const& line : log_lines()) {
      // Only the first line with STARTED ends the reading, which keeps lines from later sync
      // passes out. If STARTED is never logged, every line is returned.
      if (line.find(STARTED) != std::string::npos) break;
      lines.push_back(line);
    }
    return lines;
  }
  static std::vector<std::string> at_level(std::vector<std::string> const& lines,
                                           std::string const& level) {
    std::vector<std::string> found;
    for (std::string const& line : lines)
      if (line.find(" " + level + "\t") != std::string::npos) found.push_back(line);
    return found;
  }
  void start_and_wait() {
    start();
    // This is a fatal assertion inside a helper, so a failure leaves only this helper. The calling
    // test goes on and fails at its later checks.
    ASSERT_TRUE(eventually([&] { return log_count(STARTED) == 1; })) << log();
  }
  bool ran(std::string const& name) const {
    return test_support::read_file(target(name)) == "content of " + name;
  }
};

// The JSON blocks of the README, in order.
std::vector<std::string> readme_examples() {
  std::string const readme = test_support::read_file(fs::path(PELLI_SOURCE_DIR) / "README.md");
  std::vector<std::string> blocks;
  // `[^`]*` stops at the first backtick, so each capture is the text between the opening fence
  // line and the closing fence.
  std::regex const block("```json\n([^`]*)```");
  for (std::sregex_iterator it(readme.begin(), readme.end(), block), end; it != end; ++it)
    blocks.push_back((*it)[1]);
  return blocks;
}

// The messages of the configuration's own catalogue, each as a pattern of a line's text: what a
// reading of the file can say. Passes that run meanwhile (the examples' paths do not exist here)
// say other things. A password written in plain text, as the examples show one, is named by
// design: the service stores it encrypted then.
std::vector<std::regex> configuration_messages() {
  std::vector<std::regex> patterns;
  std::istringstream in(test_support::read_file(fs::path(PELLI_SOURCE_DIR) / "po/config/en.po"));
  std::string id;
  for (std::string line; std::getline(in, line);) {
    // id keeps the most recent msgid, so the msgstr lines that follow are judged by the message
    // they translate.
    if (line.starts_with("msgid \"")) id = line;
    if (id == "msgid \"config_password_plain\"" || id == "msgid \"config_smtp_password_plain\"")
      continue;
    // Skips lines that are not translations, and skips empty translations, which would otherwise
    // become a pattern that matches every line.
    if (!line.starts_with("msgstr \"") || line == "msgstr \"\"") continue;
    // Strips the 8 characters of `msgstr "` and the closing quote. For example, `msgstr "Hi %1"`
    // (14 characters) gives substr(8, 5) = "Hi %1".
    std::string const text = line.substr(8, line.size() - 9);
    std::string pattern = "^";
    for (std::size_t i = 0; i < text.size(); ++i) {
      char c = text[i];
      // A placeholder such as "%1" becomes ".*", so "Hi %1" turns into the pattern "^Hi .*" and
      // matches whatever value the service fills in.
      if (c == '%' && i + 1 < text.size() &&
          std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
        pattern += ".*";
        ++i;
        continue;
      }
      // A po escape such as `\"` gives its second character. Regex metacharacters are then escaped
      // so the text matches literally.
      if (c == '\\' && i + 1 < text.size()) c = text[++i];
      if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) pattern += '\\';
      pattern += c;
    }
    patterns.emplace_back(pattern);
  }
  return patterns;
}

TEST_F(ServiceGuidance, EveryJsonExampleOfTheReadmeIsReadWithoutAWarning) {
  auto const examples = readme_examples();
  // The minimal item, SFTP, WebDAV, OneDrive and the three items of the reference at least.
  ASSERT_GE(examples.size(), 5u);
  auto const messages = configuration_messages();
  // A bound above 40 shows that the catalogue was found and parsed. With no patterns, the checks
  // below would pass without testing anything.
  ASSERT_GT(messages.size(), 40u);
  for (std::size_t i = 0; i < examples.size(); ++i) {
    SCOPED_TRACE("example " + std::to_string(i + 1) + ":\n" + examples[i]);
    // Removing the log lets STARTED be counted once again for this example, so its lines are not
    // mixed with those of the previous run.
    fs::remove(log_file());
    write_config(examples[i]);
    start_and_wait();
    for (char const* level : {"Warning", "Error", "FatalError"}) {
      for (std::string const& line : lines_at(level)) {
        // The text after the first tab is the message itself. The patterns are anchored with "^",
        // so they must match from its start.
        std::string const text = line.substr(line.find('\t') + 1);
        EXPECT_FALSE(std::any_of(messages.begin(), messages.end(), [&](std::regex const& message) {
          return std::regex_search(text, message);
        })) << line;
      }
    }
    // Each example gets its own service run, which must stop with exit code 0 before the next
    // example is written.
    EXPECT_EQ(terminate(), 0);
  }
}

// A configuration, the items that must run and the lines its reading must log, each once; no
// other Warning or Error.
struct ConfigCase {
  char const* name;
  // A plain function pointer, which the capture-less lambdas of the table convert to. It takes the
  // fixture because item() writes source files under it.
  std::string (*config)(ServiceGuidance const& t);
  std::vector<std::string> runs;
  std::vector<std::string> lines;
};

// Lets googletest print a parameter in failure output as its case name alone.
void PrintTo(ConfigCase const& c, std::ostream* out) { *out << c.name; }

class ConfigurationTable : public ServiceGuidance,
                           public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigurationTable, RunsItsItemsAndNamesEachMistakeOnce) {
  ConfigCase const& c = GetParam();
  write_config(c.config(*this));
  start_and_wait();
  for (std::string const& name : c.runs)
    EXPECT_TRUE(eventually([&] { return ran(name); }, 20s)) << name << "\n" << log();
  auto const lines = reading();
  for (std::string const& expected : c.lines) {
    // The count runs only over the first reading. A line logged twice, or not at all, fails for
    // its expected text.
    auto const count = std::count_if(lines.begin(), lines.end(), [&](std::string const& line) {
      return line.find(expected) != std::string::npos;
    });
    EXPECT_EQ(count, 1) << expected << "\n" << log();
  }
  // Warning and Error lines are collected together, while Info lines stay unchecked. With an empty
  // `lines` list, any Warning or Error fails the case.
  auto warned = at_level(lines, "Warning");
  auto const errors = at_level(lines, "Error");
  warned.insert(warned.end(), errors.begin(), errors.end());
  for (std::string const& line : warned) {
    EXPECT_TRUE(std::any_of(
        c.lines.begin(), c.lines.end(),
        [&](std::string const& expected) { return line.find(expected) != std::string::npos; }))
        << "unexpected: " << line;
  }
  EXPECT_EQ(terminate(), 0);
}

std::string settings() {
  // Opens the top-level object and leaves a trailing comma, so each caller appends a Syncitems
  // member and the closing brace.
  return R"({"Settings": {"StartMinimzed": "false", "MinimizeInsteadOfClose": "false", )"
         R"("Autostart": "false", "StartSyncAtStart": "false", "Language": "en"}, )";
}

// The last argument names each test instance after ConfigCase::name, so those names must be valid
// googletest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigurationTable,
    ::testing::Values(
        ConfigCase{"KeyedArray",
                   [](ServiceGuidance const& t) {
                     // The three cases KeyedArray, Array and RepeatedKey give the same two items,
                     // once as a list under "Syncitem", once as a bare list, and once as a key
                     // repeated within one object.
                     return settings() + R"("Syncitems": {"Syncitem": [)" + t.item("a") + ", " +
                            t.item("b") + "]}}";
                   },
                   {"a", "b"},
                   {}},
        ConfigCase{"Array",
                   [](ServiceGuidance const& t) {
                     return settings() + R"("Syncitems": [)" + t.item("a") + ", " + t.item("b") +
                            "]}";
                   },
                   {"a", "b"},
                   {}},
        ConfigCase{"RepeatedKey",
                   [](ServiceGuidance const& t) {
                     return settings() + R"("Syncitems": {"Syncitem": )" + t.item("a") +
                            R"(, "Syncitem": )" + t.item("b") + "}}";
                   },
                   {"a", "b"},
                   {}},
        ConfigCase{"FlagOnTheItem",
                   [](ServiceGuidance const& t) {
                     // watchChanges is passed as an item member through `extra`, outside
                     // syncflags.
                     return settings() + R"("Syncitems": [)" +
                            t.item("a", R"(, "watchChanges": "true")") + "]}";
                   },
                   {"a"},
                   {"Warning\tSync item a: the key \"watchChanges\" is ignored here; it belongs "
                    "inside syncflags."}},
        ConfigCase{"MisspelledFlagAndCriterion",
                   [](ServiceGuidance const& t) {
                     // A misspelled criterion goes in as an item member, and a misspelled flag is
                     // appended after the normal flags.
                     return settings() + R"("Syncitems": [)" +
                            t.item("a", R"(, "compareitems": {"sizes": "true"})",
                                   std::string(FLAGS) + R"(, "watchChange": "true")") +
                            "]}";
                   },
                   {"a"},
                   {"Warning\tsyncflags of sync item a: the key \"watchChange\" is unknown and "
                    "ignored; did you mean \"watchChanges\"?",
                    "Warning\tcompareitems of sync item a: the key \"sizes\" is unknown and "
                    "ignored; did you mean \"size\"?"}},
        ConfigCase{"ItemKeyAmongTheFlags",
                   [](ServiceGuidance const& t) {
                     // The item already has SyncCycle "1", and a second SyncCycle is placed among
                     // its flags.
                     return settings() + R"("Syncitems": [)" +
                            t.item("a", "", std::string(FLAGS) + R"(, "SyncCycle": "5")") + "]}";
                   },
                   {"a"},
                   {"Warning\tsyncflags of sync item a: the key \"SyncCycle\" is ignored here; it "
                    "belongs inside the item object itself."}},
        ConfigCase{"MisspelledSectionAndSetting",
                   [](ServiceGuidance const& t) {
                     // Settings is misspelled as "Setting", so Settings itself is absent, and a
                     // misspelled setting key sits in Logging. The case lists only the two Warning
                     // lines.
                     return R"({"Setting": {}, "Logging": {"LogLevel": "Info", "Langauge": "en"},)"
                            R"( "Syncitems": [)" +
                            t.item("a") + "]}";
                   },
                   {"a"},
                   {"Warning\tThe configuration file: the key \"Setting\" is unknown and ignored; "
                    "did you mean \"Settings\"?",
                    "Warning\tSection Logging: the key \"Langauge\" is unknown and ignored; did "
                    "you mean \"Language\" inside Settings?"}},
        ConfigCase{"PartialSettings",
                   [](ServiceGuidance const& t) {
                     // The expected Info line names the four keys of settings() that are left out
                     // here, in that order. RecycleBinDays is given and is not named.
                     return R"({"Settings": {"Language": "en", "RecycleBinDays": "3"},)"
                            R"( "Syncitems": [)" +
                            t.item("a") + "]}";
                   },
                   {"a"},
                   {"Info\tSection Settings: these keys are missing and take their defaults: "
                    "StartMinimzed, MinimizeInsteadOfClose, Autostart, StartSyncAtStart"}}),
    [](auto const& info) { return std::string(info.param.name); });

TEST_F(ServiceGuidance, WithoutAFileOneInfoLineNamesThePathAndTheFileIsPickedUp) {
  // The data directory exists but holds no configuration file.
  fs::create_directories(data_dir());
  start_and_wait();
  auto const lines = reading();
  EXPECT_TRUE(at_level(lines, "FatalError").empty()) << log();
  EXPECT_TRUE(at_level(lines, "Error").empty()) << log();
  // The single Info line must be the whole first reading.
  ASSERT_EQ(lines.size(), 1u) << log();
  EXPECT_NE(lines[0].find("Info\tThere is no configuration file yet. Create " +
                          config_file().string() + " (the README lists its keys)"),
            std::string::npos)
      << lines[0];
  // The file is written while the service runs, and the item must still run, with no restart.
  write_config(settings() + R"("Syncitems": [)" + item("a") + "]}");
  EXPECT_TRUE(eventually([&] { return ran("a"); }, 20s)) << log();
  EXPECT_EQ(terminate(), 0);
}

TEST_F(ServiceGuidance, ASyntaxErrorNamesTheFileLineAndColumn) {
  // The doubled comma is the syntax error. The "}}}" tail and the missing end of the file are
  // never reached.
  std::string const bad_line = R"(    "Syncitem": {"name": "a",, "type": "Datei"}}})";
  write_config("{\n  \"Syncitems\": {\n" + bad_line + "\n");
  start_and_wait();
  auto const fatal = at_level(reading(), "FatalError");
  // One line says where and what to do; nothing follows it about the same reading.
  ASSERT_EQ(fatal.size(), 1u) << log();
  EXPECT_NE(fatal[0].find("Nothing is synchronised until"), std::string::npos) << fatal[0];
  // find(",,") gives 28 here: 4 spaces, the 10-character key, ": {", the "name" key and "a". The
  // second comma sits at index 29, which is 1-based column 30, the value expected after ":3:".
  std::string const column = std::to_string(bad_line.find(",,") + 2);
  EXPECT_NE(fatal[0].find("FatalError\tThe configuration file could not be read: " +
                          config_file().string() + ":3:" + column + ": expected key string"),
            std::string::npos)
      << fatal[0];
  EXPECT_EQ(terminate(), 0);
}

TEST_F(ServiceGuidance, ASyncitemsThatIsNoListIsAnErrorAndRunsNothing) {
  // One value is a number and the other is a JSON string of bytes that are not UTF-8. Neither is a
  // list.
  for (std::string const& value : {std::string("5"), std::string("\"\xff\xfe\"")}) {
    SCOPED_TRACE(value);
    fs::remove(log_file());
    write_config(settings() + R"("Syncitems": )" + value + "}");
    start_and_wait();
    auto const errors = at_level(reading(), "Error");
    ASSERT_EQ(errors.size(), 1u) << log();
    // The message shows the number itself, but it describes the non-UTF-8 value rather than
    // showing it.
    std::string const shown = value == "5" ? "5" : "bytes that are not UTF-8";
    EXPECT_NE(errors[0].find("Error\tThe section Syncitems holds " + shown +
                             " instead of a list, so the configuration is not used"),
              std::string::npos)
        << errors[0];
    // The removed log makes this count cover only the current run, in which the Error line must be
    // followed by one FatalError.
    EXPECT_EQ(log_count("FatalError\tThe configuration could not be loaded;"), 1u) << log();
    EXPECT_EQ(terminate(), 0);
  }
}

TEST_F(ServiceGuidance, AnItemNameThatIsNotUtf8IsAnErrorAndGetsNoFiles) {
  // The bad name reaches the JSON raw, next to a valid item that must still run.
  write_config(settings() + R"("Syncitems": [)" + item("bad\xff") + ", " + item("good") + "]}");
  start_and_wait();
  EXPECT_TRUE(eventually([&] { return ran("good"); }, 20s)) << log();
  // The logged name differs from the written one in its invalid byte. The trailing "\n" requires
  // the message to end its line.
  EXPECT_EQ(log_count("Error\tSync item bad\xEF\xBF\xBD holds bytes that are not UTF-8; save the "
                      "configuration file as UTF-8.\n"),
            1u)
      << log();
  // Waiting for good's status file first keeps the listing from being taken before it is written.
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("good")); })) << log();
  // The status directory holds only good's status and the heartbeat, so the bad item got no status
  // file.
  EXPECT_EQ(names_in(data_dir() / "status"),
            (std::vector<std::string>{"good.status", "service.heartbeat"}));
  EXPECT_FALSE(fs::exists(target("bad\xff")));
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
