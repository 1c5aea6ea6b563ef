// The log of the real service: names with control characters stay on their line, and a tree
// whose empty files are not copied warns so once while it lasts, not in every pass.
#include <regex>
#include <set>

#include "support/smtp_server.h"
#include "utilities/Codecs.h"
#include "watch_fixture.h"

namespace {

using namespace watch_test;
using test_support::write_file;

class LogLines : public Watching {
 protected:
  fs::path source() const { return files / "src"; }
  fs::path target() const { return files / "dst/tree"; }

  // One tree item from source to target on a one-second cycle, logging at `level`.
  void start_tree(std::string const& level) {
    write_config(logging_at(config_json({tree_item("tree", source(), target())}), level));
    start();
  }
  // Waits for `n` more runs of the tree item (Debug log).
  bool more_runs(std::size_t n) const {
    std::size_t const from = tree_runs(source(), target());
    return eventually([&] { return tree_runs(source(), target()) >= from + n; }, 60s);
  }

  // The text of every line at Info and above, the head cut off.
  std::vector<std::string> texts() const {
    std::vector<std::string> found;
    for (std::string const& line : log_lines())
      if (line.find(" Debug\t") == std::string::npos) found.push_back(line.substr(line.find('\t')));
    return found;
  }
};

TEST_F(LogLines, NamesWithControlCharactersWriteOneLinePerEvent) {
  std::string const names[] = {"a\nFatalError: forged", "tab\there", "cr\rhere", "esc\x1b[2Jhere"};
  for (std::string const& name : names) write_file(source() / name, "x");
  // A folder where the file should go: its copy fails, and the status names it.
  std::string const blocked = "c\nd\x1b[2Je\tf";
  write_file(source() / blocked, "y");
  fs::create_directories(target() / blocked);
  start_tree("Info");
  ASSERT_TRUE(eventually([&] { return fs::exists(target() / names[0]); }, 60s)) << log();
  ASSERT_TRUE(eventually([&] { return fs::exists(status_file("tree")); }, 60s)) << log();

  std::regex const head(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \S (Debug|Info|Warning|Error)\t.*)");
  for (std::string const& line : log_lines()) {
    EXPECT_TRUE(std::regex_match(line, head)) << line;
    EXPECT_EQ(std::count_if(line.begin(), line.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
              1)
        << line;
  }
  std::string const from = source().string(), to = target().string();
  EXPECT_EQ(log_count("\tCopied " + from + "/a\\nFatalError: forged to " + to +
                      "/a\\nFatalError: forged\n"),
            1u)
      << log();
  EXPECT_EQ(log_count("/tab\\there to "), 1u) << log();
  EXPECT_EQ(log_count("/cr\\rhere to "), 1u) << log();
  EXPECT_EQ(log_count("/esc\\x1B[2Jhere to "), 1u) << log();
  EXPECT_EQ(status_of("tree")["first_error"],
            "A file and a folder of the same name, nothing copied: " + from +
                "/c\\nd\\x1B[2Je\\tf <-> " + to + "/c\\nd\\x1B[2Je\\tf")
      << test_support::read_file(status_file("tree"));
}

TEST_F(LogLines, EmptyFilesAreReportedOnceWhileTheyStayEmpty) {
  write_file(source() / "full.txt", "data");
  write_file(source() / "empty.txt", "");
  write_file(source() / "sub/empty too.txt", "");
  start_tree("Debug");
  ASSERT_TRUE(eventually([&] { return fs::exists(target() / "full.txt"); }, 60s)) << log();
  ASSERT_TRUE(more_runs(5)) << log();

  std::vector<std::string> const lines = texts();
  std::set<std::string> seen;
  for (std::string const& text : lines) EXPECT_TRUE(seen.insert(text).second) << "again: " << text;
  // At Warning: a log kept at that level still tells that the file is not backed up.
  std::string const skipped =
      " Warning\tEmpty source file not copied (syncEmptyFiles copies "
      "empty files): " +
      source().string();
  EXPECT_EQ(log_count(skipped + "/empty.txt\n"), 1u) << log();
  EXPECT_EQ(log_count(skipped + "/sub/empty too.txt\n"), 1u) << log();
  // The walk found its target absent: that is no news of its own.
  EXPECT_EQ(log_count("\tThe file does not exist: " + target().string() + "/empty.txt\n"), 0u);

  // Once it has content it is copied; emptied again, it is not copied, and that is said again.
  write_file(source() / "empty.txt", "now");
  ASSERT_TRUE(
      eventually([&] { return test_support::read_file(target() / "empty.txt") == "now"; }, 60s))
      << log();
  write_file(source() / "empty.txt", "");
  ASSERT_TRUE(more_runs(3)) << log();
  EXPECT_EQ(log_count(skipped + "/empty.txt\n"), 2u) << log();
  EXPECT_EQ(test_support::read_file(target() / "empty.txt"), "now");
}

// A fatal error naming a folder mails its one escaped line: the bin cannot take a deleted file
// because a file stands where its folder would go.
TEST_F(LogLines, FatalErrorMailShowsTheNameEscaped) {
  test_support::SmtpServer server(files / "smtp", "starttls");
  ASSERT_TRUE(server.started());
  test_support::ScopedEnv trust("SSL_CERT_FILE", server.ca().c_str());
  std::string const folder = "sub\nFatalError: forged";
  write_file(source() / folder / "doomed.txt", "doomed");
  fs::path const bin = files / "bin";
  std::string text = logging_at(
      config_json(
          {tree_item("tree", source(), target(), false, R"(, "syncDeletions": "true")")},
          R"(, "DeleteMode": "RecycleBin", "RecycleBinPath": ")" + json_text(bin.string()) + "\""),
      "Info");
  std::string const mail = R"(, "NotifyEmailActive": "true", "NotifyEmail": "admin@example.org", )"
                           R"("SmtpServer": "localhost", "SmtpPort": ")" +
                           std::to_string(server.port()) +
                           R"(", "SmtpUser": "mailuser", "SmtpPassword": "mailpass", )"
                           R"("SmtpFrom": "daemon@example.org"})";
  text.replace(text.find(R"(, "EditorPathName": ""})"), 23, R"(, "EditorPathName": "")" + mail);
  write_config(text);
  start();
  ASSERT_TRUE(eventually([&] { return fs::exists(target() / folder / "doomed.txt"); }, 60s))
      << log();

  write_file(bin / target().relative_path() / folder, "in the way");
  fs::remove(source() / folder / "doomed.txt");
  ASSERT_TRUE(eventually([&] { return !server.mails().empty(); }, 60s)) << log();
  std::string const raw = server.mails().front().raw;
  std::string body;
  std::istringstream lines(raw.substr(raw.find("\r\n\r\n") + 4));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto const bytes = Utilities::base64::decoded(line);
    body.append(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1) << body;
  EXPECT_NE(body.find(" FatalError\t"), std::string::npos) << body;
  EXPECT_NE(body.find("/sub\\nFatalError: forged"), std::string::npos) << body;
}

}  // namespace
