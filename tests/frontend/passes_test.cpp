// preview, run and restore end to end: what a pass would do, a confirmed mass deletion, and
// deleted files and older versions put back byte for byte, never over an existing file.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "frontend/frontend_fixture.h"

namespace {

using namespace frontend_test;

class Passes : public FrontEnd {
 protected:
  fs::path source() const { return files / "src"; }
  fs::path target() const { return files / "dst"; }
  // A one-way tree item that carries deletions and keeps backup versions.
  void configure(std::string const& flags = "") {
    Item mirror =
        tree_item("mirror", source(), target(), false, R"(, "syncDeletions": "true")" + flags);
    mirror.cycle = "3600";
    mirror.type = "Verzeichnisbaum";
    std::string text = config_with_bin({mirror});
    // Versions are kept: the replaced target file stays as a numbered copy.
    auto const at = text.find(R"("fatherSonPrinciple": "false")");
    text.replace(at, 29, R"("fatherSonPrinciple": "true")");
    write_config(text);
  }
};

TEST_F(Passes, PreviewListsTheStepsAndChangesNothing) {
  test_support::write_file(source() / "a.txt", "alpha");
  test_support::write_file(source() / "deep/b.txt", "beta");
  fs::create_directories(target());
  configure();
  auto const before = tree_of(target());
  Outcome const preview = cli({"preview", "mirror"});
  EXPECT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("copy to target: " + (source() / "a.txt").string()), std::string::npos)
      << preview.out;
  EXPECT_NE(preview.out.find("copies to the target: 2"), std::string::npos) << preview.out;
  EXPECT_EQ(tree_of(target()), before);
}

TEST_F(Passes, ARefusedMassDeletionRunsOnceConfirmed) {
  for (int i = 0; i < 12; ++i)
    test_support::write_file(source() / ("f" + std::to_string(i) + ".txt"), std::to_string(i));
  fs::create_directories(target());
  configure();
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  ASSERT_EQ(names_in(target()).size(), 12u);
  for (int i = 0; i < 11; ++i) fs::remove(source() / ("f" + std::to_string(i) + ".txt"));

  // The guard refuses: the pass fails and the target keeps everything.
  Outcome const refused = cli({"run", "mirror"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(names_in(target()).size(), 12u);
  // Without a terminal the deletions need --yes; nothing runs without it.
  Outcome const unasked = cli({"run", "mirror", "--confirm-deletions"});
  EXPECT_EQ(unasked.status, 1);
  EXPECT_NE(unasked.err.find("--yes"), std::string::npos) << unasked.err;
  EXPECT_EQ(names_in(target()).size(), 12u);

  Outcome const confirmed = cli({"run", "mirror", "--confirm-deletions", "--yes"});
  EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
  EXPECT_NE(confirmed.out.find("11 files will be deleted"), std::string::npos) << confirmed.out;
  EXPECT_EQ(names_in(target()), std::vector<std::string>{"f11.txt"});
  // They went to the bin, where restore finds them.
  Outcome const listed = cli({"restore", "list", source().string()});
  EXPECT_EQ(listed.status, 0);
  EXPECT_NE(listed.out.find("f3.txt"), std::string::npos) << listed.out;

  // The command's own lines and those of its passes are in the service's log, under its tag.
  std::regex const head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} G (Info|Warning|Error)\t.*)");
  auto const tagged = [&](std::string const& level, std::string const& part) {
    std::vector<std::string> const lines = lines_at(level);
    return std::count_if(lines.begin(), lines.end(), [&](std::string const& line) {
      return std::regex_match(line, head) && line.find(part) != std::string::npos;
    });
  };
  // Said to the run that lacked --yes and to the confirmed one.
  EXPECT_EQ(tagged("Info", "11 files will be deleted by this pass of mirror"), 2) << log();
  EXPECT_EQ(tagged("Error", "--yes"), 1) << log();
  EXPECT_GE(tagged("Info", "f3.txt"), 1) << log();
  // A put-back, and the failure of one that finds nothing to put back, are kept as printed.
  std::string const number = std::to_string(std::stoi(listed.out));
  Outcome const put = cli({"restore", "put-back", number});
  ASSERT_EQ(put.status, 0) << put.err;
  EXPECT_EQ(tagged("Info", put.out.substr(0, put.out.find('\n'))), 1) << log();
  Outcome const again = cli({"restore", "put-back", number});
  ASSERT_EQ(again.status, 1);
  EXPECT_EQ(tagged("Error", again.err.substr(0, again.err.find('\n'))), 1) << again.err << log();
}

// A list narrowed to a folder numbers what it shows, and put-back takes only those numbers: a
// number the person never saw puts nothing back.
TEST_F(Passes, PutBackTakesOnlyTheNumbersTheLastListShowed) {
  test_support::write_file(source() / "a/x.txt", "x");
  test_support::write_file(source() / "b/y.txt", "y");
  configure();
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  fs::remove(source() / "a/x.txt");
  fs::remove(source() / "b/y.txt");
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  ASSERT_FALSE(fs::exists(target() / "b/y.txt"));

  Outcome const listed = cli({"restore", "list", (source() / "a").string()});
  ASSERT_EQ(listed.status, 0) << listed.err;
  ASSERT_EQ(std::count(listed.out.begin(), listed.out.end(), '\n'), 1) << listed.out << listed.err;
  EXPECT_EQ(listed.out.find("   1  "), 0u) << listed.out;
  Outcome const unseen = cli({"restore", "put-back", "2"});
  EXPECT_EQ(unseen.status, 1) << unseen.out;
  EXPECT_FALSE(fs::exists(source() / "b/y.txt"));
  Outcome const seen = cli({"restore", "put-back", "1"});
  EXPECT_EQ(seen.status, 0) << seen.err;
  EXPECT_EQ(test_support::read_file(source() / "a/x.txt"), "x");
  EXPECT_FALSE(fs::exists(source() / "b/y.txt"));
}

// A two-way item whose source was emptied is refused as a side that looks unmounted; the
// confirmation counts what the confirmed pass deletes and lets it through.
TEST_F(Passes, AnEmptiedSideOfATwoWayItemIsDeletedOnceConfirmed) {
  for (char const* name : {"a.txt", "b.txt", "c.txt"})
    test_support::write_file(source() / name, name);
  fs::create_directories(target());
  Item both = tree_item("both", source(), target(), true, R"(, "syncDeletions": "true")");
  both.cycle = "3600";
  write_config(config_with_bin({both}));
  ASSERT_EQ(cli({"run", "both"}).status, 0);
  ASSERT_EQ(tree_of(target()).size(), 3u);
  fs::remove_all(source());
  fs::create_directories(source());

  Outcome const refused = cli({"run", "both"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(tree_of(target()).size(), 3u);
  Outcome const confirmed = cli({"run", "both", "--confirm-deletions", "--yes"});
  EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
  EXPECT_NE(confirmed.out.find("3 files will be deleted"), std::string::npos) << confirmed.out;
  EXPECT_TRUE(tree_of(target()).empty()) << confirmed.out;
}

// A side that empties while the question waits (a volume unmounted) loses only what was shown:
// the confirmation lifts the guard for those deletions, and the next pass refuses the side again.
TEST_F(Passes, ASideEmptiedWhileAskedLosesOnlyWhatWasShown) {
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    names.push_back("f" + std::to_string(i) + ".txt");
    test_support::write_file(source() / names.back(), names.back());
  }
  fs::create_directories(target());
  Item both = tree_item("both", source(), target(), true, R"(, "syncDeletions": "true")");
  both.cycle = "3600";
  write_config(config_with_bin({both}));
  ASSERT_EQ(cli({"run", "both"}).status, 0);
  for (int i = 0; i < 3; ++i) fs::remove(source() / names[i]);

  Outcome const confirmed = cli_on_terminal(
      {"run", "both", "--confirm-deletions"},
      [&] {
        fs::remove_all(source());
        fs::create_directories(source());
      },
      "yes");
  EXPECT_NE(confirmed.out.find("3 files will be deleted"), std::string::npos) << confirmed.out;
  EXPECT_EQ(names_in(target()), std::vector<std::string>(names.begin() + 3, names.end()))
      << confirmed.out << confirmed.err;
  EXPECT_NE(confirmed.err.find("7 deletions that were not confirmed"), std::string::npos)
      << confirmed.err;
  Outcome const next = cli({"run", "both"});
  EXPECT_EQ(next.status, 1) << next.out << next.err;
  EXPECT_EQ(names_in(target()).size(), 7u);
}

// What the question showed is what goes: source files deleted while it waits are not deleted
// with them. A few such deletions are left for the next pass; as many as make a mass deletion
// are refused, as in any pass.
struct LaterDeletions {
  int count;
  bool refused;
};

class ConfirmedPass : public Passes, public testing::WithParamInterface<LaterDeletions> {
 protected:
  static std::string name_of(int i) { return "f" + std::to_string(100 + i) + ".txt"; }
  std::vector<std::string> names(int from, int to) const {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(name_of(i));
    return out;
  }
};

TEST_P(ConfirmedPass, DeletesOnlyWhatItShowed) {
  auto const [later, refused] = GetParam();
  for (int i = 0; i < 30; ++i) test_support::write_file(source() / name_of(i), std::to_string(i));
  fs::create_directories(target());
  configure();
  Outcome const first = cli({"run", "mirror"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("30 copied, 0 deleted, 0 renamed"), std::string::npos) << first.out;
  for (int i = 0; i < 12; ++i) fs::remove(source() / name_of(i));

  Outcome const confirmed = cli_on_terminal(
      {"run", "mirror", "--confirm-deletions"},
      [&] {
        for (int i = 12; i < 12 + later; ++i) fs::remove(source() / name_of(i));
      },
      "y");
  EXPECT_NE(confirmed.out.find("12 files will be deleted"), std::string::npos) << confirmed.out;
  EXPECT_NE(confirmed.out.find("0 copied, 12 deleted, 0 renamed"), std::string::npos)
      << confirmed.out;
  EXPECT_EQ(names_in(target()), names(12, 30)) << confirmed.out << confirmed.err;
  if (refused) {
    EXPECT_EQ(confirmed.status, 1) << confirmed.out << confirmed.err;
    EXPECT_NE(confirmed.err.find("Mass deletion refused for mirror: " + std::to_string(later) +
                                 " of 30 files"),
              std::string::npos)
        << confirmed.err;
    return;
  }
  EXPECT_EQ(confirmed.status, 0) << confirmed.out << confirmed.err;
  EXPECT_NE(confirmed.err.find(std::to_string(later) + " deletions"), std::string::npos)
      << confirmed.err;
  // The next pass meets them again and the guard lets them through.
  Outcome const next = cli({"run", "mirror"});
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(names_in(target()), names(12 + later, 30));
}

INSTANTIATE_TEST_SUITE_P(WhileAsked, ConfirmedPass,
                         testing::Values(LaterDeletions{4, false}, LaterDeletions{16, true}),
                         [](auto const& info) {
                           return std::to_string(info.param.count) +
                                  (info.param.refused ? "_refused" : "_kept");
                         });

TEST_F(Passes, TheSummaryCountsCopiesDeletionsAndRenames) {
  // Sizes apart, so that the renamed file has one candidate.
  test_support::write_file(source() / "a.txt", "a");
  test_support::write_file(source() / "b.txt", "bb");
  test_support::write_file(source() / "c.txt", "ccc");
  fs::create_directories(target());
  configure(R"(, "trackMoves": "true")");
  Outcome const first = cli({"run", "mirror"});
  EXPECT_NE(first.out.find("3 copied, 0 deleted, 0 renamed"), std::string::npos) << first.out;
  fs::rename(source() / "a.txt", source() / "renamed.txt");
  fs::remove(source() / "b.txt");
  test_support::write_file(source() / "new.txt", "new");
  Outcome const second = cli({"run", "mirror"});
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("1 copied, 1 deleted, 1 renamed, 0 conflicts, 0 errors"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(names_in(target()), (std::vector<std::string>{"c.txt", "new.txt", "renamed.txt"}));
}

// A two-way pass with a conflict, a new file and a file that meets a folder: preview --json lists
// the steps it plans with their counts and bytes, run --json counts what the pass did, the
// conflict's two copies, the conflict and the error. Neither output holds a progress line.
TEST_F(Passes, PreviewAndRunTellTheirCountsAsJson) {
  test_support::write_file(source() / "a.txt", "first");
  fs::create_directories(target());
  Item both = tree_item("both", source(), target(), true, R"(, "conflictCopies": "true")");
  both.cycle = "3600";
  write_config(config_with_bin({both}));
  ASSERT_EQ(cli({"run", "both"}).status, 0);
  std::this_thread::sleep_for(1100ms);
  test_support::write_file(source() / "a.txt", "source side");
  test_support::write_file(target() / "a.txt", "target side!");
  std::string const quoted = "q\"uote\\d.txt";
  test_support::write_file(source() / quoted, "new");
  test_support::write_file(source() / "c.txt", "c");
  fs::create_directories(target() / "c.txt");
  auto const parsed = [](Outcome const& outcome) {
    boost::property_tree::ptree tree;
    std::istringstream in(outcome.out);
    boost::property_tree::read_json(in, tree);
    return tree;
  };

  Outcome const preview = cli({"preview", "both", "--json"});
  // The file that meets a folder is the run's error already.
  EXPECT_EQ(preview.status, 1) << preview.err;
  EXPECT_NE(
      preview.err.find("A file and a folder of the same name, nothing copied: " +
                       (source() / "c.txt").string() + " <-> " + (target() / "c.txt").string()),
      std::string::npos)
      << preview.err;
  boost::property_tree::ptree plan;
  ASSERT_NO_THROW(plan = parsed(preview)) << preview.out;
  std::map<std::string, std::string> steps;
  for (auto const& [key, step] : plan.get_child("steps"))
    steps[step.get<std::string>("action")] = step.get<std::string>("source");
  EXPECT_EQ(steps, (std::map<std::string, std::string>{
                       {"conflict_source_wins", (source() / "a.txt").string()},
                       {"copy_to_target", (source() / quoted).string()}}))
      << preview.out;
  EXPECT_EQ(plan.get<int>("counts.copy_to_target"), 1) << preview.out;
  EXPECT_EQ(plan.get<int>("counts.conflict_source_wins"), 1);
  EXPECT_EQ(plan.get<int>("counts.delete_target"), 0);
  EXPECT_EQ(plan.get<int>("total_steps"), 2);
  EXPECT_EQ(plan.get<int>("unlisted_steps"), 0);
  EXPECT_EQ(plan.get<int>("bytes"), 11 + 3);

  Outcome const run = cli({"run", "both", "--json"});
  EXPECT_EQ(run.status, 1) << "the pass had an error: " << run.err;
  boost::property_tree::ptree done;
  ASSERT_NO_THROW(done = parsed(run)) << run.out;
  EXPECT_EQ(done.get<std::string>("item"), "both");
  EXPECT_EQ(done.get<int>("copied"), 3) << run.out;
  EXPECT_EQ(done.get<int>("deleted"), 0);
  EXPECT_EQ(done.get<int>("renamed"), 0);
  EXPECT_EQ(done.get<int>("conflicts"), 1);
  EXPECT_EQ(done.get<int>("errors"), 1);
  EXPECT_EQ(done.get<std::string>("interrupted"), "false");
  ASSERT_EQ(done.get_child("notes").size(), 1u) << run.out;
  EXPECT_EQ(done.get_child("notes").front().second.get<std::string>("level"), "warning");
  for (Outcome const* outcome : {&preview, &run}) {
    EXPECT_EQ(outcome->out.find('\r'), std::string::npos) << outcome->out;
    EXPECT_EQ(outcome->out.find("Counting"), std::string::npos) << outcome->out;
  }
  EXPECT_EQ(test_support::read_file(target() / quoted), "new");
}

// On a terminal the bar measures the pass against what a count of it found: every line shows
// the planned files and bytes, and the last one all of them done. Without a terminal there is
// no bar and no count.
TEST_F(Passes, TheBarMeasuresThePassAgainstItsPlanConcurrency) {
  test_support::write_file(source() / "a.bin", std::string(400000, 'a'));
  test_support::write_file(source() / "b.bin", std::string(600000, 'b'));
  test_support::write_file(source() / "deep/c.bin", std::string(1000000, 'c'));
  fs::create_directories(target());
  configure();
  Outcome const shown = cli_to_terminal({"run", "mirror"});
  ASSERT_EQ(shown.status, 0) << shown.out << shown.err;
  std::vector<std::string> bars;
  for (std::size_t at = shown.out.find("\r\033[K"); at != std::string::npos;) {
    std::size_t const next = shown.out.find("\r", at + 1);
    std::string const line = shown.out.substr(at + 4, next - at - 4);
    if (line.find(" files [") != std::string::npos) bars.push_back(line);
    at = shown.out.find("\r\033[K", at + 1);
  }
  ASSERT_FALSE(bars.empty()) << shown.out;
  for (std::string const& bar : bars) {
    EXPECT_NE(bar.find("/3 files ["), std::string::npos) << bar;
    EXPECT_NE(bar.find("B of 2.0 MB"), std::string::npos) << bar;
  }
  EXPECT_EQ(bars.back(), "3/3 files [" + std::string(24, '#') + "] 2.0 MB of 2.0 MB") << shown.out;
  EXPECT_NE(shown.out.find("3/3 files [" + std::string(24, '#') +
                           "] 2.0 MB of 2.0 MB\r\nPass of "
                           "mirror ended: 3 copied"),
            std::string::npos)
      << "the last bar stays above the summary: " << shown.out;
  EXPECT_EQ(test_support::read_file(target() / "deep/c.bin"), std::string(1000000, 'c'));

  test_support::write_file(source() / "d.bin", "d");
  Outcome const plain = cli({"run", "mirror"});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find('\r'), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("Counting"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find(" files ["), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("1 copied"), std::string::npos) << plain.out;
}

// A run that waits for the service's pass says so; Ctrl-C while it waits ends it with that as
// its last line and a failure, whatever the item's last pass was. The service's pass is stood for
// by its lock, held here.
TEST_F(Passes, AnInterruptedWaitIsNoSuccess) {
  test_support::write_file(source() / "a.txt", "a");
  fs::create_directories(target());
  configure();
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  auto const lock_held = [](fs::path const& file) {
    int const fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool const held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  };
  int const service_pass =
      ::open((data_dir() / "sync-background.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(service_pass, 0);
  ASSERT_EQ(::flock(service_pass, LOCK_EX), 0);
  fs::path const pid_file = files / "run.pid";
  Outcome waited;
  std::thread run([&] { waited = cli({"run", "mirror"}, "", "", pid_file); });
  bool const waiting = eventually(
      [&] {
        return lock_held(data_dir() / "sync-foreground.lock") &&
               test_support::read_file(err_file()).find("waits") != std::string::npos;
      },
      30s);
  std::string const pid = test_support::read_file(pid_file);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGINT);
  run.join();
  ::close(service_pass);
  EXPECT_TRUE(waiting) << waited.err;
  EXPECT_NE(waited.status, 0) << waited.out << waited.err;
  EXPECT_EQ(waited.out.find("Synchronised"), std::string::npos) << waited.out;
  EXPECT_TRUE(waited.err.ends_with("The pass was interrupted.\n")) << waited.err;
  EXPECT_NE(waited.err.find("The service is in a pass now"), std::string::npos) << waited.err;
}

// A preview that finds the pass would fail says so just before the reason, on the same stream.
TEST_F(Passes, APreviewThatWouldFailSaysWhyBelowIt) {
  fs::create_directories(target());
  configure();
  Outcome const seen = cli({"preview", "mirror"});
  EXPECT_EQ(seen.status, 1) << seen.out << seen.err;
  EXPECT_EQ(seen.out.find("see below"), std::string::npos) << seen.out;
  std::size_t const said = seen.err.find("A pass now would not synchronise mirror (see below).\n");
  ASSERT_NE(said, std::string::npos) << seen.err;
  EXPECT_NE(seen.err.find("Not reachable: ", said), std::string::npos) << seen.err;
}

// Names holding a line feed, a tab or an escape sequence are shown escaped wherever the command
// prints for people (preview steps, the pass's status, status and its first error), so they can
// neither forge lines nor drive the terminal; --json keeps JSON's own escapes.
TEST_F(Passes, NamesWithControlCharactersAreShownEscaped) {
  std::string const copied = "a\nforged\x1b[2J.txt";
  test_support::write_file(source() / copied, "x");
  // A folder where the file should go: its copy fails, and the first error names it.
  std::string const blocked = "c\nd\x1b[2Je\tf";
  test_support::write_file(source() / blocked, "y");
  fs::create_directories(target() / blocked);
  configure();
  auto const raw = [](Outcome const& outcome) {
    std::string const all = outcome.out + outcome.err;
    return std::count_if(all.begin(), all.end(), [](char c) {
      return (static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f;
    });
  };

  Outcome const preview = cli({"preview", "mirror"});
  EXPECT_NE(preview.out.find("/a\\nforged\\x1B[2J.txt"), std::string::npos) << preview.out;
  EXPECT_EQ(raw(preview), 0) << preview.out << preview.err;
  Outcome const run = cli({"run", "mirror"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("/c\\nd\\x1B[2Je\\tf"), std::string::npos) << run.out;
  EXPECT_EQ(raw(run), 0) << run.out << run.err;
  ASSERT_TRUE(fs::exists(target() / copied));
  Outcome const status = cli({"status", "mirror"});
  EXPECT_EQ(status.status, 1) << "the item had an error: " << status.err;
  EXPECT_EQ(raw(status), 0) << status.out;
  EXPECT_NE(status.out.find(" <-> " + target().string() + "/c\\nd\\x1B[2Je\\tf\n"),
            std::string::npos)
      << status.out;
  Outcome const json = cli({"status", "mirror", "--json"});
  // A JSON reader takes the escape's hex digits in either case.
  std::string const first_error = " <-> " + json_text(target().string()) + "/c\\nd\\u001";
  EXPECT_TRUE(json.out.find(first_error + "b[2Je\\tf\"") != std::string::npos ||
              json.out.find(first_error + "B[2Je\\tf\"") != std::string::npos)
      << json.out;
}

TEST_F(Passes, DeletedFilesAndOlderVersionsComeBack) {
  test_support::write_file(source() / "notes.txt", "first words");
  test_support::write_file(source() / "deep/gone.txt", "soon deleted");
  fs::create_directories(target());
  configure();
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  // An edit replaces the target's copy (kept as a version); a deletion moves it to the bin.
  std::this_thread::sleep_for(1100ms);
  test_support::write_file(source() / "notes.txt", "second words");
  fs::remove(source() / "deep/gone.txt");
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  ASSERT_FALSE(fs::exists(target() / "deep/gone.txt"));

  Outcome listed = cli({"restore", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto number_of = [&](std::string const& kind, std::string const& origin) {
    std::string const key = "\"kind\": \"" + kind + "\"";
    for (auto at = listed.out.find(key); at != std::string::npos;
         at = listed.out.find(key, at + 1)) {
      auto const start = listed.out.rfind("\"number\": ", at);
      auto const end = listed.out.find('}', at);
      if (listed.out.substr(at, end - at).find("\"origin\": \"" + origin + "\"") !=
          std::string::npos)
        return listed.out.substr(start + 10, listed.out.find(',', start) - start - 10);
    }
    return std::string();
  };
  std::string const deleted = number_of("deleted", (source() / "deep/gone.txt").string());
  std::string const version = number_of("version", (source() / "notes.txt").string());
  ASSERT_FALSE(deleted.empty()) << listed.out;
  ASSERT_FALSE(version.empty()) << listed.out;

  // A number the list never showed, or one given twice, changes nothing.
  EXPECT_EQ(cli({"restore", "put-back", deleted, "999"}).status, 1);
  Outcome const twice = cli({"restore", "put-back", deleted, version, deleted});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("The number " + deleted + " is given twice"), std::string::npos)
      << twice.err;
  EXPECT_FALSE(fs::exists(source() / "deep/gone.txt"));
  EXPECT_EQ(test_support::read_file(source() / "notes.txt"), "second words");
  EXPECT_EQ(names_in(source()), (std::vector<std::string>{"deep", "notes.txt"}));

  Outcome const back = cli({"restore", "put-back", deleted, version});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(test_support::read_file(source() / "deep/gone.txt"), "soon deleted");
  // The version's place holds the newer file: it comes back beside it under another name.
  EXPECT_EQ(test_support::read_file(source() / "notes.txt"), "second words");
  std::size_t copies = 0;
  for (std::string const& name : names_in(source()))
    if (name != "notes.txt" && name.find("notes") != std::string::npos) {
      ++copies;
      EXPECT_EQ(test_support::read_file(source() / name), "first words");
    }
  EXPECT_EQ(copies, 1u) << back.out;
  // The entries are gone from the bin and cannot be put back twice.
  EXPECT_EQ(cli({"restore", "put-back", deleted}).status, 1);

  // --to puts an entry into another folder; its own folder stays as it is.
  fs::remove(source() / "notes.txt");
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  listed = cli({"restore", "list", "--json"});
  std::string const notes = number_of("deleted", (source() / "notes.txt").string());
  ASSERT_FALSE(notes.empty()) << listed.out;
  fs::path const elsewhere = files / "elsewhere";
  fs::create_directories(elsewhere);
  Outcome const moved = cli({"restore", "put-back", notes, "--to", elsewhere.string()});
  EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
  EXPECT_NE(moved.out.find(" put back as " + (elsewhere / "notes.txt").string()), std::string::npos)
      << moved.out;
  EXPECT_EQ(test_support::read_file(elsewhere / "notes.txt"), "second words");
  EXPECT_FALSE(fs::exists(source() / "notes.txt"));
}

// A link that the pass carried into the target as a link, with a version's name, comes back
// as that link: the file it leads to is never read into the source, from where the next pass
// would copy it to every side.
TEST_F(Passes, AVersionThatIsALinkComesBackAsALink) {
  test_support::write_file(files / ".ssh/id_test", "PRIVATE KEY");
  test_support::write_file(source() / "notes.txt", "words");
  fs::create_symlink("../.ssh/id_test", source() / "notes.txt.bak.1");
  fs::create_directories(target());
  configure(R"(, "symlinks": "asLink")");
  ASSERT_EQ(cli({"run", "mirror"}).status, 0);
  ASSERT_TRUE(fs::is_symlink(target() / "notes.txt.bak.1"));

  Outcome const listed = cli({"restore", "list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto const at =
      listed.out.find("\"location\": \"" + json_text((target() / "notes.txt.bak.1").string()));
  ASSERT_NE(at, std::string::npos) << listed.out;
  auto const start = listed.out.rfind("\"number\": ", at);
  std::string const number =
      listed.out.substr(start + 10, listed.out.find(',', start) - start - 10);
  EXPECT_NE(listed.out.substr(start, at - start).find("\"size\": 15,"), std::string::npos)
      << "the link's own size, not the key's: " << listed.out;

  Outcome const back = cli({"restore", "put-back", number});
  EXPECT_EQ(back.status, 0) << back.out << back.err;
  std::size_t links = 0;
  for (std::string const& name : names_in(source())) {
    fs::path const entry = source() / name;
    if (fs::is_symlink(entry)) {
      ++links;
      EXPECT_EQ(fs::read_symlink(entry), "../.ssh/id_test") << name;
    } else {
      EXPECT_EQ(test_support::read_file(entry), "words") << name;
    }
  }
  EXPECT_EQ(links, 2u) << back.out;
}

TEST_F(Passes, ACreatedKeyEncryptsTargetsThatAgeOpens) {
  test_support::write_file(source() / "secret.txt", "only for me");
  fs::create_directories(target());
  Outcome const created = cli({"key", "create"});
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_NE(created.out.find("Recipient: age1"), std::string::npos) << created.out;
  EXPECT_EQ(cli({"key", "create"}).status, 1) << "a second key never replaces the first";
  // The items come after the key: the file the command wrote is the one to extend.
  std::string config = test_support::read_file(config_file());
  std::string const recipient = created.out.substr(created.out.find("age1"), 62);
  ASSERT_NE(config.find(recipient), std::string::npos);
  Item mirror = tree_item("secret", source(), target(), false, R"(, "encryptTarget": "true")");
  std::string text = config_with_bin({mirror}, R"(, "EncryptionRecipient": ")" + recipient + "\"");
  write_config(text);
  Outcome const run = cli({"run", "secret"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  fs::path encrypted;
  for (std::string const& name : names_in(target())) encrypted = target() / name;
  ASSERT_FALSE(encrypted.empty());
  EXPECT_NE(test_support::read_file(encrypted), "only for me");
  EXPECT_EQ(test_support::run_output("age -d -i " +
                                     test_support::shell_quoted(data_dir() / "age-identity.txt") +
                                     " " + test_support::shell_quoted(encrypted)),
            "only for me");
}

// An identity made elsewhere (age-keygen) is taken over: its recipient goes into the settings
// and an encrypted target opens with the original key file.
TEST_F(Passes, AnAdoptedKeyEncryptsTargetsThatItsOwnFileOpens) {
  fs::path const own = files.path() / "own-key.txt";
  ASSERT_EQ(test_support::run("age-keygen -o " + test_support::shell_quoted(own) + " 2>/dev/null"),
            0);
  std::string const recipient =
      test_support::run_output("age-keygen -y " + test_support::shell_quoted(own));
  ASSERT_EQ(recipient.rfind("age1", 0), 0u) << recipient;
  write_config(config_with_bin({}));
  Outcome const adopted = cli({"key", "adopt", own.string()});
  ASSERT_EQ(adopted.status, 0) << adopted.err;
  EXPECT_NE(adopted.out.find("Recipient: " + recipient.substr(0, 62)), std::string::npos)
      << adopted.out;
  EXPECT_NE(test_support::read_file(config_file()).find(recipient.substr(0, 62)),
            std::string::npos);
  EXPECT_EQ(cli({"key", "create"}).status, 1) << "an adopted key is never replaced";

  test_support::write_file(source() / "secret.txt", "only for me");
  fs::create_directories(target());
  std::string config = test_support::read_file(config_file());
  Item mirror = tree_item("secret", source(), target(), false, R"(, "encryptTarget": "true")");
  std::string const items = config_with_bin({mirror});
  config.replace(config.find("\"Syncitems\""), std::string::npos,
                 items.substr(items.find("\"Syncitems\"")));
  write_config(config);
  Outcome const run = cli({"run", "secret"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << config;
  std::vector<std::string> const names = names_in(target());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(test_support::run_output("age -d -i " + test_support::shell_quoted(own) + " " +
                                     test_support::shell_quoted(target() / names[0])),
            "only for me");
}

// Switched off is the person's word: a pass on request neither copies nor says it synchronised.
TEST_F(FrontEnd, ASwitchedOffItemIsNotRunOnRequest) {
  test_support::write_file(files / "src/a.txt", "alpha");
  Item off = tree_item("off", files / "src", files / "dst");
  off.enabled = false;
  write_config(config_with_bin({off}));
  for (char const* command : {"run", "preview"}) {
    SCOPED_TRACE(command);
    Outcome const refused = cli({command, "off"});
    EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("off is switched off"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("pellimoravin item set off enabled=true"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.out.find("Inactive"), std::string::npos) << refused.out;
    EXPECT_FALSE(fs::exists(files / "dst/a.txt"));
  }
}

}  // namespace
