// What `status` tells a person and a script: one line per item with its state and first error, the
// counts last, the counts and ages in the plural forms of the language, and exit codes that
// tell an item needing attention from a service that is not running.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

std::vector<std::string> lines_of(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Status : public FrontEnd {
 protected:
  fs::path heartbeat() const { return data_dir() / "status/service.heartbeat"; }

  // A status file for the item as the service writes one, its times that many seconds ago.
  void write_status(Item const& item, int errors, long pass_ago, long success_ago) const {
    long const now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    test_support::write_file(status_file(item.name),
                             "pellimoravin-item-status 1\nsource\t" + item.source.string() +
                                 "\ntarget\t" + item.target.string() + "\nlast_pass\t" +
                                 std::to_string(now - pass_ago) + "\nreachable\t1\nerrors\t" +
                                 std::to_string(errors) + "\nfirst_error\t" +
                                 (errors ? "boom " + item.name : "") + "\nlast_success\t" +
                                 std::to_string(now - success_ago) + "\n");
  }
};

// Items in every state the service leaves them in, the service stopped and running: one line
// each, the first error once, the counts last, and the exit code a script goes by.
TEST_F(Status, OneLinePerItemTheCountsAndTheExitCode) {
  // Before there is a configuration: what is missing, and what makes it; no failure.
  Outcome const none = cli({"status"});
  EXPECT_EQ(none.status, 3);
  EXPECT_NE(none.out.find("There is no configuration yet: " + config_file().string() +
                          " (pellimoravin item add makes it with a first item)."),
            std::string::npos)
      << none.out << none.err;
  test_support::write_file(files / "fine_src/a.txt", "a");
  test_support::write_file(files / "blocked_src/a.txt", "a");
  // A folder where the copy should go: the copy fails, with an error the status keeps.
  fs::create_directories(files / "blocked_dst/a.txt");
  std::string config =
      config_json({tree_item("fine", files / "fine_src", files / "fine_dst"),
                   tree_item("blocked", files / "blocked_src", files / "blocked_dst")});
  std::string const list = "\"Syncitems\": {";
  config.insert(config.find(list) + list.size(),
                "\n    \"Syncitem\": {\"name\": \"bad\", \"type\": \"Verzeichnisbaum\", "
                "\"source\": \"" +
                    json_text((files / "bad_src").string()) + "\", \"target\": \"" +
                    json_text((files / "bad_dst").string()) +
                    "\", \"wildcard\": \"\", \"SyncCycle\": \"1\", \"syncflags\": "
                    "{\"twoWaySync\": \"yes\"}},");
  write_config(config);
  start();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(status_file("fine")) && fs::exists(status_file("blocked")) &&
           fs::exists(status_file("bad"));
  })) << log();
  ASSERT_NE(status_of("blocked")["errors"], "0");
  std::string const first_error = status_of("blocked")["first_error"];
  ASSERT_FALSE(first_error.empty());

  Outcome const running = cli({"status"});
  EXPECT_EQ(running.status, 1) << "an item needs attention: " << running.out << running.err;
  EXPECT_EQ(terminate(), 0);
  // An item added while the service is stopped has not run yet.
  test_support::write_file(files / "later_src/a.txt", "a");
  ASSERT_EQ(
      cli({"item", "add", "later", "--type", "Verzeichnisbaum", "--source",
           (files / "later_src").string(), "--target", (files / "later_dst").string(), "--create"})
          .status,
      0);

  Outcome const stopped = cli({"status"});
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  std::string const errors = status_of("blocked")["errors"];
  std::vector<std::string> const lines = lines_of(stopped.out);
  ASSERT_EQ(lines.size(), 6u) << stopped.out;
  EXPECT_EQ(lines[0],
            "The service is not running: run tessvald, or scripts/start.sh in the project's "
            "folder, to start it.");
  EXPECT_EQ(lines[1].rfind("bad: Not run: the configuration file's entry cannot be used: ", 0), 0u)
      << lines[1];
  // What to do about it is on the same line.
  EXPECT_NE(lines[1].find("(pellimoravin item set bad KEY=VALUE mends it"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2].rfind("fine: Synchronised ", 0), 0u) << lines[2];
  std::string const noun = errors == "1" ? " error" : " errors";
  EXPECT_EQ(lines[3].rfind("blocked: " + errors + noun + ", no clean run yet. First error: ", 0),
            0u)
      << lines[3];
  EXPECT_EQ(lines[4], "later: Not synchronised yet.");
  EXPECT_EQ(lines[5], "4 items: 1 ok, 1 with errors, 1 refused, 1 not run yet; " +
                          std::to_string(std::stoul(errors) + 1) + " errors, 0 warnings.");
  EXPECT_EQ(count_of(stopped.out, first_error), 1u) << stopped.out;

  // The rest per item on request; still the first error only once.
  Outcome const verbose = cli({"status", "--verbose"});
  EXPECT_EQ(verbose.status, 1);
  EXPECT_EQ(count_of(verbose.out, "  last pass: "), 2u) << verbose.out;
  EXPECT_EQ(count_of(verbose.out, "  errors: " + errors + "\n"), 1u) << verbose.out;
  EXPECT_EQ(count_of(verbose.out, first_error), 1u) << verbose.out;

  // Nothing to attend to but a stopped service: a code of its own. A key the reader does not
  // know is a warning of the file, counted and shown on request.
  ASSERT_EQ(cli({"item", "remove", "blocked", "--yes"}).status, 0);
  ASSERT_EQ(cli({"item", "remove", "bad", "--yes"}).status, 0);
  std::string text = test_support::read_file(config_file());
  text.replace(text.find("\"Settings\": {") + 13, 0, "\"Colour\": \"blue\", ");
  write_config(text);
  Outcome const idle = cli({"status"});
  EXPECT_EQ(idle.status, 3) << idle.out << idle.err;
  EXPECT_NE(idle.out.find("2 items: 1 ok, 1 not run yet; 0 errors, 1 warning.\n"),
            std::string::npos)
      << idle.out;
  EXPECT_NE(idle.out.find("status --verbose shows them"), std::string::npos) << idle.out;
  EXPECT_NE(cli({"status", "--verbose"}).out.find("Warning: "), std::string::npos);
  EXPECT_NE(cli({"status", "--json"}).out.find("\"warnings\": [\""), std::string::npos);

  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("later")); })) << log();
  Outcome const all_well = cli({"status"});
  EXPECT_EQ(all_well.status, 0) << all_well.out << all_well.err;
  EXPECT_EQ(terminate(), 0);
}

// A pipe, a name that is not UTF-8 and a file whose target is newer stay out of the backup: run,
// status and preview say so and count them as warnings, in words and as JSON.
TEST_F(Status, EntriesLeftOutAreWarningsOfTheItemInRunStatusAndPreview) {
  fs::path const src = files / "src";
  fs::path const dst = files / "dst";
  test_support::write_file(src / "a.txt", "a");
  test_support::write_file(src / std::string("bad\xff.txt"), "x");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  test_support::write_file(src / "n.txt", "restored");
  fs::last_write_time(src / "n.txt", fs::file_time_type::clock::now() - 24h);
  test_support::write_file(dst / "n.txt", "edited in the backup");
  Item docs = tree_item("docs", src, dst);
  docs.cycle = "3600";
  write_config(config_json({docs}));
  // Compared by time alone, the newer target is kept.
  ASSERT_EQ(cli({"item", "set", "docs", "time=true", "content=false"}).status, 0);
  std::string const said = "3 entries left out, the first: ";

  Outcome const run = cli({"run", "docs"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Synchronised just now, " + said), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Warning: " + said), std::string::npos) << run.err;
  EXPECT_EQ(test_support::read_file(dst / "n.txt"), "edited in the backup");
  Outcome const again = cli({"run", "docs", "--json"});
  EXPECT_NE(again.out.find("{\"level\": \"warning\", \"text\": \"" + said), std::string::npos)
      << again.out;

  Outcome const status = cli({"status", "docs"});
  EXPECT_EQ(status.status, 3) << "warnings are no problem of the item: " << status.out;
  std::vector<std::string> const lines = lines_of(status.out);
  ASSERT_EQ(lines.size(), 3u) << status.out;
  EXPECT_EQ(lines[1].rfind("docs: Synchronised just now, " + said, 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "1 item: 1 ok; 0 errors, 3 warnings.");
  Outcome const json = cli({"status", "docs", "--json"});
  EXPECT_NE(json.out.find("\"left_out\": 3, \"first_left_out\": \""), std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"warnings\": [\"docs: " + said), std::string::npos) << json.out;

  Outcome const preview = cli({"preview", "docs"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  for (std::string const& entry :
       {"left out: " + (src / "pipe").string() + " (a device, pipe or socket, not copied)",
        "left out: " + (src / "n.txt").string() +
            " (the target is newer, not copied; copyWhenTargetNewer copies it)",
        "left out: " + src.string() +
            " (a name in this folder that is not valid UTF-8, not copied)",
        std::string("entries left out: 3\n")})
    EXPECT_NE(preview.out.find(entry), std::string::npos) << entry << "\n" << preview.out;
  Outcome const planned = cli({"preview", "docs", "--json"});
  EXPECT_NE(planned.out.find("\"left_out\": {\"count\": 3, \"listed\": ["), std::string::npos)
      << planned.out;
  EXPECT_EQ(count_of(planned.out, "\"why\": "), 3u) << planned.out;
}

// Counts and ages take the form their number asks for, in English and in German.
TEST_F(Status, CountsAndAgesInThePluralFormsOfTheLanguage) {
  struct LanguageCase {
    char const* language;
    std::vector<std::string> lines;
  };
  Item const one = tree_item("one", files / "one_src", files / "one_dst");
  Item const two = tree_item("two", files / "two_src", files / "two_dst");
  Item const fine = tree_item("fine", files / "fine_src", files / "fine_dst");
  for (Item const& item : {one, two, fine}) {
    fs::create_directories(item.source);
    fs::create_directories(item.target);
  }
  for (LanguageCase const& c :
       {LanguageCase{"en",
                     {"one: 1 error; last clean run 1 minute ago. First error: boom one",
                      "two: 2 errors; last clean run 2 minutes ago. First error: boom two",
                      "fine: Synchronised 1 hour ago.",
                      "3 items: 1 ok, 2 with errors; 3 errors, 0 warnings."}},
        LanguageCase{"de",
                     {"one: 1 Fehler; letzter fehlerfreier Lauf vor 1 Minute. Erster Fehler: "
                      "boom one",
                      "two: 2 Fehler; letzter fehlerfreier Lauf vor 2 Minuten. Erster Fehler: "
                      "boom two",
                      "fine: Synchronisiert vor 1 Stunde.",
                      "3 Einträge: 1 in Ordnung, 2 mit Fehlern; 3 Fehler, 0 Warnungen."}}}) {
    std::string config = config_json({one, two, fine});
    config.replace(config.find(R"("Language": "en")"), 16,
                   std::string(R"("Language": ")") + c.language + "\"");
    write_config(config);
    // Ages in the middle of their minute or hour, far from the next form.
    write_status(one, 1, 90, 90);
    write_status(two, 2, 150, 150);
    write_status(fine, 0, 5400, 5400);
    Outcome const shown = cli({"status"});
    EXPECT_EQ(shown.status, 1) << shown.err;
    for (std::string const& line : c.lines)
      EXPECT_NE(shown.out.find(line + "\n"), std::string::npos)
          << c.language << ": " << line << "\n"
          << shown.out;
  }
}

// A halted service keeps its process but gives no sign of life, and its items' passes lapse: both
// are said on their lines and make the exit 1, in words and in --json. Running again, it renews
// its sign and runs the lapsed item, and all is well. The halt's length is written into the
// files' times instead of waited for.
TEST_F(Status, AStuckServiceAndItsLapsedItemsAreTold) {
  Item lapsing = tree_item("lapsing", files / "lapsing_src", files / "lapsing_dst");
  lapsing.cycle = "20";
  Item hourly = tree_item("hourly", files / "hourly_src", files / "hourly_dst");
  hourly.cycle = "3600";
  for (Item const& item : {lapsing, hourly}) fs::create_directories(item.source);
  write_config(config_json({lapsing, hourly}));
  start();
  ASSERT_TRUE(eventually([&] {
    return fs::exists(status_file("lapsing")) && fs::exists(status_file("hourly")) &&
           fs::exists(heartbeat());
  })) << log();
  Outcome const well = cli({"status"});
  EXPECT_EQ(well.status, 0) << well.out << well.err;

  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  fs::last_write_time(heartbeat(), fs::file_time_type::clock::now() - 10min);
  write_status(lapsing, 0, 600, 600);
  write_status(hourly, 0, 600, 600);
  Outcome const stuck = cli({"status"});
  EXPECT_EQ(stuck.status, 1) << stuck.out << stuck.err;
  std::vector<std::string> const lines = lines_of(stuck.out);
  auto const line_of = [&](std::string const& start) {
    auto const found = std::find_if(lines.begin(), lines.end(), [&](std::string const& line) {
      return line.rfind(start, 0) == 0;
    });
    return found == lines.end() ? std::string() : *found;
  };
  EXPECT_NE(line_of("The service does not respond (process " + std::to_string(pid) +
                    "): it is halted or stuck; its last sign of life: "),
            "")
      << stuck.out;
  EXPECT_NE(line_of("The service does not respond").find("kill -CONT " + std::to_string(pid)),
            std::string::npos)
      << stuck.out;
  EXPECT_NE(line_of("lapsing: Synchronised 10 minutes ago. Overdue: due every 20 seconds, no "
                    "pass since "),
            "")
      << stuck.out;
  EXPECT_EQ(line_of("hourly: "), "hourly: Synchronised 10 minutes ago.") << stuck.out;
  EXPECT_EQ(lines.back(), "2 items: 1 ok, 1 overdue; 0 errors, 0 warnings.") << stuck.out;
  Outcome const json = cli({"status", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find("\"running\": true, \"responding\": false, \"last_sign\": \""),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"name\": \"lapsing\", \"state\": \"ok\", \"text\": \"Synchronised 10 "
                          "minutes ago.\", \"overdue\": true, \"due_every\": 20"),
            std::string::npos)
      << json.out;
  EXPECT_NE(json.out.find("\"overdue\": false, \"due_every\": 3600"), std::string::npos)
      << json.out;

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return cli({"status"}).status == 0; }, 120s))
      << cli({"status"}).out << log();
  EXPECT_GT(fs::last_write_time(heartbeat()), fs::file_time_type::clock::now() - 5min);
  EXPECT_EQ(terminate(), 0);
}

}  // namespace
