// The command line itself: help, versions, usage mistakes and the service's own arguments.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

// One command line and what it must yield. An empty out_part or err_part matches any output,
// because std::string::find of an empty string returns 0.
struct CliCase {
  std::vector<std::string> args;
  int status;
  std::string out_part;  // in standard output
  std::string err_part;  // in standard error
};

// Each CliCase runs in its own FrontEnd fixture, so every case starts from the configuration that
// the test body writes.
class CommandLine : public FrontEnd, public ::testing::WithParamInterface<CliCase> {};

// The single item named "one" gives the commands that name an item something to find. Any other
// name, such as nosuch, fails with the fixture's error.
TEST_P(CommandLine, AnswersWithItsExitStatus) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  CliCase const& c = GetParam();
  Outcome const outcome = cli(c.args);
  EXPECT_EQ(outcome.status, c.status) << outcome.out << outcome.err;
  EXPECT_NE(outcome.out.find(c.out_part), std::string::npos) << outcome.out;
  EXPECT_NE(outcome.err.find(c.err_part), std::string::npos) << outcome.err;
}

// Test names are the case's index, because the arguments hold characters like "-" that googletest
// does not allow in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        CliCase{{}, 2, "restore", ""}, CliCase{{"--help"}, 0, "webdav-root", ""},
        CliCase{{"--version"}, 0, "pellimoravin 0.", ""},
        CliCase{{"frobnicate"}, 2, "", "Unknown command: frobnicate"},
        CliCase{{"status", "--bogus"}, 2, "", "Unknown option: --bogus"},
        CliCase{{"status", "a", "b"}, 2, "", "One argument too many: b"},
        CliCase{{"restore", "--help"}, 0, "put-back", ""},
        CliCase{{"preview", "nosuch"}, 1, "", "No sync item is named nosuch."},
        CliCase{{"run", "one", "--yes"}, 2, "", "--yes only goes with"},
        CliCase{{"restore", "put-back", "3"}, 1, "", "restore list first"},
        // A word that is no number is a mistake in the command line, whatever the list holds.
        CliCase{{"restore", "put-back", "x"}, 2, "", "Usage: pellimoravin restore"},
        // -h is --help wherever an option may stand; after "--" it is a word like any other.
        CliCase{{"-h"}, 0, "webdav-root", ""},
        CliCase{{"status", "-h"}, 0, "Usage: pellimoravin status", ""},
        CliCase{{"webdav-root", "-h"}, 0, "Usage: pellimoravin webdav-root", ""},
        CliCase{{"item", "show", "-h"}, 0, "Usage: pellimoravin item", ""},
        CliCase{{"status", "--", "-h"}, 1, "", "No sync item is named -h."},
        CliCase{{"host-key", "nobody"}, 1, "", "No account is named nobody."},
        CliCase{{"account", "add", "ftp", "x"}, 2, "", "Unknown kind of account: ftp"},
        CliCase{{"account", "add", "sftp", "x"}, 2, "", "--host is required"},
        // An option of another kind, and an address no store would use.
        CliCase{
            {"account", "add", "sftp", "x", "--host", "h", "--user", "u", "--url", "https://h/"},
            2,
            "",
            "--url does not go with an account of kind sftp"},
        CliCase{{"account", "add", "webdav", "x", "--url", "https://h/", "--user", "u", "--region",
                 "r"},
                2,
                "",
                "--region does not go with an account of kind webdav"},
        CliCase{
            {"account", "add", "s3", "x", "--url", "https://h/", "--user", "u", "--host-key", "k"},
            2,
            "",
            "--host-key does not go with"},
        CliCase{{"account", "add", "dropbox", "x", "--user", "u"},
                2,
                "",
                "--user does not go with an account of kind dropbox"},
        CliCase{{"account", "add", "webdav", "x", "--url", "http://nas.example/dav", "--user", "u"},
                1,
                "",
                "The address http://nas.example/dav cannot be used"},
        CliCase{{"account", "add", "s3", "x", "--url", "https://k:s@h/", "--user", "u"},
                1,
                "",
                "cannot be used"},
        CliCase{{"login", "nobody"}, 1, "", "No account is named nobody."},
        CliCase{{"key", "adopt", "/nonexistent/key.txt"}, 1, "", "cannot be read"}),
    [](::testing::TestParamInfo<CliCase> const& info) { return std::to_string(info.index); });

// The configured Language holds for every text the command prints, those printed before a
// command reads the configuration too: help, usage mistakes, option values.
class Languages : public FrontEnd {
 protected:
  // The command with the configuration's Language set to `language`, the environment naming
  // none.
  Outcome in(std::string const& language, std::vector<std::string> const& args) {
    // The 16 replaced characters are exactly `"Language": "en"` (10 + 1 + 1 + 4). If config_json
    // stopped writing that text, find would return npos and replace would throw std::out_of_range.
    std::string config = config_json({item("one", files / "src/a.txt", files / "dst/a.txt")});
    config.replace(config.find(R"("Language": "en")"), 16, R"("Language": ")" + language + "\"");
    write_config(config);
    // LC_ALL is emptied and LANG is set to C, so the environment names no language and only the
    // configuration can make the texts German.
    return cli(args, "", "LC_ALL= LANG=C");
  }

  // Empty lines are dropped so that blank separators in help texts never count as a shared line. A
  // last line without a newline is still returned by getline.
  static std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
};

// Each command of the program's help, and the program itself: the German help starts with the
// German usage line and shares no line with the English one but the forms of a call, which may
// be the same words.
TEST_F(Languages, EveryHelpIsGerman) {
  // The English program help is read only to learn the commands. Each line indented by exactly two
  // spaces is taken to begin with a command word.
  Outcome const program = in("en", {"--help"});
  std::vector<std::vector<std::string>> calls = {{"--help"}};
  // The word runs from column 2 to the next space. For example, "  status  ..." gives "status". If
  // there is no further space, find returns npos and substr takes the rest of the line.
  for (std::string const& line : lines_of(program.out))
    if (line.starts_with("  ") && line[2] != ' ')
      calls.push_back({line.substr(2, line.find(' ', 2) - 2), "--help"});
  // Checks for at least the program's own --help plus eleven commands. Otherwise a change in the
  // help layout could leave the loop with nothing to check.
  ASSERT_GE(calls.size(), 12u) << program.out;
  for (std::vector<std::string> const& call : calls) {
    // For the program itself, name is empty, so the expected prefix is "Aufruf: pellimoravin". For
    // a command, it becomes, for example, "Aufruf: pellimoravin status".
    std::string const name = call.size() > 1 ? " " + call[0] : "";
    Outcome const english = in("en", call);
    Outcome const german = in("de", call);
    ASSERT_EQ(english.status, 0) << name << english.err;
    ASSERT_EQ(german.status, 0) << name << german.err;
    EXPECT_TRUE(german.out.starts_with("Aufruf: pellimoravin" + name)) << german.out;
    std::vector<std::string> const english_lines = lines_of(english.out);
    for (std::string const& line : lines_of(german.out)) {
      // Lines whose first non-space character is where "pellimoravin " starts are forms of a call.
      // They may match the English words and are skipped. The German usage line starts with
      // "Aufruf:", so it is still checked.
      if (line.find_first_not_of(' ') == line.find("pellimoravin ")) continue;
      // A German line found verbatim in the English help would be an untranslated text.
      EXPECT_EQ(std::count(english_lines.begin(), english_lines.end(), line), 0)
          << name << ": " << line;
    }
  }
}

// Usage mistakes and option values a command cannot take, in either language, with the usage
// after them; the version alike.
TEST_F(Languages, MistakesAndBadValuesAreSaidInTheConfiguredLanguage) {
  // Each case holds one command line with its exit status and the text expected in each language.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string english;
    std::string german;
  };
  // A complete sftp account command, to which a case adds one bad --port value.
  std::vector<std::string> const sftp = {"account", "add", "sftp",   "x",
                                         "--host",  "h",   "--user", "u"};
  // words is taken by value, so each call returns an extended copy and sftp stays the same for the
  // next case.
  auto const with = [](std::vector<std::string> words, std::vector<std::string> const& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
  };
  for (Case const& c : {
           Case{{"--version"}, 0, "pellimoravin 0.", "pellimoravin 0."},
           Case{{"frobnicate"}, 2, "Unknown command: frobnicate", "Unbekannter Befehl: frobnicate"},
           Case{{"status", "--bogus"}, 2, "Unknown option: --bogus", "Unbekannte Option: --bogus"},
           Case{{"status", "a", "b"}, 2, "One argument too many: b", "Ein Argument zu viel: b"},
           Case{{"restore"}, 2, "An argument is missing", "Ein Argument fehlt."},
           Case{
               {"pair", "--timeout"}, 2, "--timeout needs a value", "Die Option --timeout braucht"},
           Case{{"run", "one", "--json=1"}, 2, "--json takes no value", "--json nimmt keinen Wert"},
           Case{{"pair", "--timeout", "x"},
                2,
                "Not a number of seconds: x",
                "Keine Anzahl Sekunden: x"},
           Case{{"login", "gd", "--timeout", "-5"},
                2,
                "Not a number of seconds: -5",
                "Keine Anzahl Sekunden: -5"},
           Case{with(sftp, {"--port", "x"}), 2, "Not a port number (1-65535): x",
                "Keine Portnummer (1-65535): x"},
           Case{with(sftp, {"--port", "0"}), 2, "Not a port number (1-65535): 0",
                "Keine Portnummer (1-65535): 0"},
           Case{{"account", "set", "x", "--port", "65536"},
                2,
                "(1-65535): 65536",
                "Keine Portnummer (1-65535): 65536"},
       }) {
    // Every case runs once per language. Each run rewrites the configuration through in().
    for (bool const german : {false, true}) {
      Outcome const outcome = in(german ? "de" : "en", c.args);
      std::string const said = outcome.out + outcome.err;
      // where names the first one or two words, so a failure message shows which command it was.
      std::string const where = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
      EXPECT_EQ(outcome.status, c.status) << where << said;
      EXPECT_NE(said.find(german ? c.german : c.english), std::string::npos) << where << said;
      // Exit status 2 marks a mistake in the command line. Its output must also carry the usage
      // line in the same language.
      if (c.status == 2) {
        EXPECT_NE(said.find(german ? "Aufruf: pellimoravin" : "Usage: pellimoravin"),
                  std::string::npos)
            << where << said;
      }
      // English fragments that must never appear in the German output, which catches a
      // half-translated message.
      if (german) {
        for (char const* word : {"Unknown", "needs a value", "Not a", "Usage:"})
          EXPECT_EQ(said.find(word), std::string::npos) << where << said;
      }
    }
  }
}

// What is wrong with an entry of the file is said in the configured language too.
TEST_F(Languages, AnEntrysMistakeIsSaidInTheConfiguredLanguage) {
  // The configuration is built by hand here rather than through in(), because an extra section has
  // to be inserted.
  for (bool const german : {false, true}) {
    std::string config = config_json({item("one", files / "src/a.txt", files / "dst/a.txt")});
    // For the English run, the Language entry is replaced by itself.
    config.replace(config.find(R"("Language": "en")"), 16,
                   german ? R"("Language": "de")" : R"("Language": "en")");
    // Inserts an SshAccounts entry before the Syncitems key. The entry has no "password" member,
    // which is the mistake the listing must report. This relies on config_json writing "\n
    // \"Syncitems\"".
    config.insert(config.find("\n  \"Syncitems\""), R"(
  "SshAccounts": [{"name": "nopw", "host": "h", "user": "u", "port": "22"}],)");
    write_config(config);
    // The same environment as in() is passed directly, so the hand-written configuration is not
    // overwritten.
    Outcome const list = cli({"account", "list"}, "", "LC_ALL= LANG=C");
    std::string const said = list.out + list.err;
    EXPECT_NE(said.find(german ? "Schlüssel \"password\" fehlt" : "missing key \"password\""),
              std::string::npos)
        << said;
    if (german) {
      EXPECT_EQ(said.find("missing key"), std::string::npos) << said;
    }
  }
}

// Sizes carry the language's decimal mark.
TEST_F(Languages, SizesTakeTheDecimalMarkOfTheLanguage) {
  // 1500 bytes is expected as "1.5 kB", that is 1500 / 1000 with one decimal. German must show
  // "1,5 kB".
  test_support::write_file(files / "src/a.txt", std::string(1500, 'a'));
  fs::create_directories(files / "dst");
  Outcome const english = in("en", {"preview", "one"});
  Outcome const german = in("de", {"preview", "one"});
  EXPECT_EQ(english.status, 0) << english.err;
  EXPECT_EQ(german.status, 0) << german.err;
  EXPECT_NE(english.out.find("1.5 kB"), std::string::npos) << english.out;
  EXPECT_NE(german.out.find("1,5 kB"), std::string::npos) << german.out;
  // No "1.5" may appear anywhere in the German preview, so no size slips through with the English
  // mark.
  EXPECT_EQ(german.out.find("1.5"), std::string::npos) << german.out;
}

// A plain fixture for tests about the programs as a whole.
class Programs : public FrontEnd {};

// The texts follow the configured Language once the configuration is read, whatever the
// environment says; an empty one leaves the environment's choice.
TEST_F(Programs, TextsFollowTheConfiguredLanguage) {
  // The configured Language, the environment prefix for the command, and the status text expected.
  struct LanguageCase {
    std::string configured;
    std::string env;
    std::string expected;
  };
  // The first case also empties LANGUAGE and LC_MESSAGES, so English can come only from the
  // configuration. The third writes `"Language": ""` and expects the English text that LANG=C
  // gives.
  for (LanguageCase const& c :
       {LanguageCase{"en", "LANGUAGE= LC_ALL= LC_MESSAGES= LANG=C",
                     "The service is not running: run tessvald, or scripts/start.sh in the "
                     "project's folder, to start it."},
        LanguageCase{"de", "LC_ALL= LANG=C",
                     "Der Dienst läuft nicht: tessvald, oder scripts/start.sh im Ordner des "
                     "Projekts, startet ihn."},
        LanguageCase{"", "LC_ALL= LANG=C",
                     "The service is not running: run tessvald, or scripts/start.sh in the "
                     "project's folder, to start it."}}) {
    std::string config = config_json({item("one", files / "src/a.txt", files / "dst/a.txt")});
    config.replace(config.find(R"("Language": "en")"), 16,
                   R"("Language": ")" + c.configured + "\"");
    write_config(config);
    Outcome const outcome = cli({"status"}, "", c.env);
    // Exit status 3 is what status returns when no service runs, as in the NoConfigurationYet
    // test.
    EXPECT_EQ(outcome.status, 3) << "no service runs: " << outcome.err;
    EXPECT_NE(outcome.out.find(c.expected), std::string::npos)
        << "configured \"" << c.configured << "\": " << outcome.out;
  }
}

// What a command changes and every failure it prints are lines of the service's log, under the
// command's own tag, with the text the person saw.
TEST_F(Programs, ChangesAndFailuresOfTheCommandsAreKeptInTheLog) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  // The braced list is evaluated left to right. The first remove therefore succeeds and the second
  // fails, because the account is already gone. The password "secret" comes in on standard input.
  std::vector<Outcome> const outcomes = {
      cli({"account", "add", "webdav", "nas", "--url", "https://nas.example/dav", "--user", "u",
           "--no-check"},
          "secret\n"),
      cli({"account", "remove", "nas"}), cli({"account", "remove", "nas"}),
      cli({"preview", "nosuch"})};
  // Successful changes are expected on stdout as Info lines, and failures on stderr as Error
  // lines, in the order of outcomes.
  std::vector<std::string> const levels = {"Info", "Info", "Error", "Error"};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    std::string const& said = levels[i] == "Info" ? outcomes[i].out : outcomes[i].err;
    // Only the first printed line is compared with the log message.
    std::string const line = said.substr(0, said.find('\n'));
    ASSERT_FALSE(line.empty()) << i;
    std::vector<std::string> const found = lines_at(levels[i]);
    EXPECT_EQ(std::count_if(found.begin(), found.end(),
                            [&](std::string const& l) {
                              // The expected log layout puts " G " at columns 23 to 25 and the
                              // message after the first tab. The size check keeps substr(23, 3) in
                              // range. Each printed line must be logged exactly once.
                              return l.size() > 26 && l.substr(23, 3) == " G " &&
                                     l.substr(l.find('\t') + 1) == line;
                            }),
              1)
        << line << "\n"
        << log();
  }
  // The password read from stdin must be neither echoed on stderr nor written to the log.
  EXPECT_EQ(outcomes[0].err.find("secret"), std::string::npos);
  EXPECT_EQ(log().find("secret"), std::string::npos);
}

// The service answers --help and --version and refuses anything else, starting nothing.
TEST_F(Programs, TheServiceStartsNothingForAnArgument) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  test_support::write_file(files / "src/a.txt", "a");
  fs::create_directories(files / "dst");
  // HOME points the service at the test's home, and LANGUAGE=en asks for the English help.
  // PELLI_BINARY_DIR is a string literal joined to the path at compile time.
  std::string const service = "env HOME=" + test_support::shell_quoted(home.path()) +
                              " LANGUAGE=en " PELLI_BINARY_DIR "/bin/tessvald";
  EXPECT_EQ(test_support::run(service + " --help >/dev/null"), 0);
  EXPECT_EQ(test_support::run(service + " --version >/dev/null"), 0);
  // An unknown option is a usage mistake and exits 2.
  EXPECT_EQ(test_support::run(service + " --frobnicate 2>/dev/null"), 2);
  EXPECT_NE(test_support::run_output(service + " --help").find("pellimoravin"), std::string::npos);
  // No copy and no log file show that no argument made the service start a pass or begin logging.
  EXPECT_FALSE(fs::exists(files / "dst/a.txt"));
  EXPECT_FALSE(fs::exists(log_file()));
}

// A command whose configuration write the disk refuses says so, exits 1 and leaves the file as
// it was. A file size limit refuses the writes even to root; its messages reach a pipe.
TEST_F(Programs, AConfigurationTheDiskRefusesIsLeftAsItWas) {
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  // A first account is added without the size limit, so there is one to remove while writes are
  // refused.
  ASSERT_EQ(
      cli({"account", "add", "sftp", "kept", "--host", "127.0.0.1", "--user", "u", "--no-check"})
          .status,
      0);
  std::string const before = test_support::read_file(config_file());
  // prlimit --fsize=0 makes every write to a regular file fail. XFSZ is ignored, so the write
  // returns an error instead of a signal killing the command. Output goes through a pipe, which
  // the limit does not touch, and pipefail keeps the command's exit status rather than cat's.
  std::string const refused =
      "env --ignore-signal=XFSZ bash -c 'set -o pipefail; prlimit --fsize=0 \"$0\" \"$@\" 2>&1 | "
      "cat'";
  for (std::vector<std::string> const& args :
       {std::vector<std::string>{"account", "add", "sftp", "nas", "--host", "127.0.0.1", "--user",
                                 "u", "--no-check"},
        std::vector<std::string>{"account", "remove", "kept"}}) {
    Outcome const outcome = cli(args, "", refused);
    EXPECT_EQ(outcome.status, 1) << args[1] << ": " << outcome.out << outcome.err;
    // 2>&1 sends standard error into the pipe, so the message is looked for in out.
    EXPECT_NE(outcome.out.find("The configuration was not written"), std::string::npos)
        << args[1] << ": " << outcome.out << outcome.err;
    // The file must be byte for byte what it was, for the add and for the remove alike.
    EXPECT_EQ(test_support::read_file(config_file()), before) << args[1];
  }
  // Without the limit, the listing shows that the refused add left no "nas" and the refused remove
  // kept "kept".
  Outcome const list = cli({"account", "list"});
  EXPECT_NE(list.out.find("kept"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("nas"), std::string::npos) << list.out;
}

// An item with a side on a phone runs only when the phone asks; run and preview say so instead
// of a pass that does nothing.
TEST_F(Programs, APhoneItemIsNotRunOnRequest) {
  // A 32-character device id. The target "id:/a.txt" names a path on that device.
  std::string const id(32, 'a');
  test_support::write_file(files / "src/a.txt", "a");
  std::string text = config_json({item("to phone", files / "src/a.txt", id + ":/a.txt")});
  // A replace of length 0 inserts text. Here it puts "targetType": "ssh" into the item just before
  // its "wildcard" member.
  text.replace(text.find("\"wildcard\""), 0, "\"targetType\": \"ssh\", ");
  // The Devices section is inserted before Syncitems, with the same id, so the target resolves to
  // a phone.
  text.replace(text.find("\"Syncitems\""), 0,
               R"("Devices": {"Device": {"id": ")" + id +
                   R"(", "name": "Phone", "certFingerprint": "ab", "sshHostKey": ""}},
  )");
  write_config(text);
  // Both commands must refuse with exit status 1 and say why on stderr, rather than run an empty
  // pass.
  for (char const* command : {"run", "preview"}) {
    Outcome const outcome = cli({command, "to phone"});
    EXPECT_EQ(outcome.status, 1) << command << ": " << outcome.out << outcome.err;
    EXPECT_NE(outcome.err.find("to phone has a side on a phone"), std::string::npos)
        << command << ": " << outcome.err;
  }
}

// A second service beside a running one says so, on stderr and in the log.
TEST_F(Programs, ASecondServiceSaysSo) {
  test_support::write_file(files / "src/a.txt", "a");
  write_config(config_json({item("one", files / "src/a.txt", files / "dst/a.txt")}));
  start();
  // The copied file shows that the first service is running and has finished a pass before the
  // second one starts.
  ASSERT_TRUE(eventually([&] { return fs::exists(files / "dst/a.txt"); })) << log();
  pid_t const second = spawn();
  ASSERT_GT(second, 0);
  // The second service must log its message exactly once.
  EXPECT_TRUE(eventually([&] { return log_count("Another sync service") == 1; })) << log();
  EXPECT_EQ(terminate_process(second), 0);
  Outcome const status = cli({"status"});
  EXPECT_EQ(status.status, 0);
  // status must name the first service's process, so the second one did not take its place.
  EXPECT_NE(status.out.find("The service is running (process " + std::to_string(pid) + ")"),
            std::string::npos)
      << status.out;
  // The same for a script: the service, its process and each item's state.
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("one")); })) << log();
  // The JSON form must be parseable and carry the same facts. service.processes is an array whose
  // first element is the running pid.
  Outcome const json = cli({"status", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  boost::property_tree::ptree tree;
  std::istringstream in(json.out);
  ASSERT_NO_THROW(boost::property_tree::read_json(in, tree)) << json.out;
  EXPECT_EQ(tree.get<std::string>("service.running"), "true") << json.out;
  EXPECT_EQ(tree.get_child("service.processes").front().second.get_value<std::string>(),
            std::to_string(pid))
      << json.out;
  // Exactly one item, "one", in state "ok" with an error count of "0".
  auto const& items = tree.get_child("items");
  ASSERT_EQ(items.size(), 1u) << json.out;
  EXPECT_EQ(items.front().second.get<std::string>("name"), "one");
  EXPECT_EQ(items.front().second.get<std::string>("state"), "ok") << json.out;
  EXPECT_EQ(items.front().second.get<std::string>("errors"), "0") << json.out;
  EXPECT_EQ(terminate(), 0);
  // Once the service has been terminated, status must report that it is not running.
  EXPECT_NE(cli({"status"}).out.find("The service is not running:"), std::string::npos);
}

}  // namespace
