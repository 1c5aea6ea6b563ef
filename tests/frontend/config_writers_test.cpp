// Several processes writing the configuration at once: commands run side by side with the
// service, and writers killed part way. No change that a writer reported is lost, and the file
// is always whole.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "frontend/frontend_fixture.h"
#include "support/fake_cloud.h"

namespace {

using namespace frontend_test;

// The names of the accounts in a configuration text; none when it is no JSON.
std::optional<std::set<std::string>> account_names(std::string const& text) {
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (std::exception const&) {
    return std::nullopt;
  }
  std::set<std::string> names;
  if (auto accounts = tree.get_child_optional("SshAccounts"))
    for (auto const& [key, entry] : *accounts) names.insert(entry.get<std::string>("name"));
  return names;
}

std::string shown(std::optional<std::set<std::string>> const& names) {
  if (!names) return "(no JSON)";
  std::string text;
  for (std::string const& name : *names) text += name + " ";
  return text;
}

class ConfigWriters : public FrontEnd {
 protected:
  // The shell command that runs pellimoravin with this HOME and `env`.
  std::string command(std::string const& env = "") const {
    return "env -u XDG_CACHE_HOME HOME=" + test_support::shell_quoted(home.path()) +
           " LANGUAGE=en " + env + " " PELLI_BINARY_DIR "/bin/pellimoravin";
  }

  // `account add webdav NAME ...` in the shell, its password on its standard input.
  std::string add_webdav(std::string const& name, std::string const& env = "") const {
    return "echo pw | " + command(env) + " account add webdav " + name +
           " --url https://d.example/x --user u --no-check";
  }

  // The library that kills a writer at a chosen step, built once per test.
  fs::path kill_library() {
    fs::path const library = tools.path() / "kill_at.so";
    if (!fs::exists(library)) {
      EXPECT_EQ(
          test_support::run(
              "cc -shared -fPIC -o " + test_support::shell_quoted(library) + " " +
              test_support::shell_quoted(fs::path(PELLI_SOURCE_DIR) / "tests/support/kill_at.c") +
              " -ldl"),
          0);
    }
    return library;
  }

  // The environment that loads it for the configuration's files with the given settings.
  std::string killing(std::string const& settings) {
    return "LD_PRELOAD=" + test_support::shell_quoted(kill_library()) +
           " PELLI_KILL_PATH=" + test_support::shell_quoted("*/pellimoravin.json*") + " " +
           settings +
           // The sanitizer runtime wants to come first among the loaded libraries; here it
           // cannot.
           " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"";
  }

  test_support::TempDir tools;
};

// Three loops of 25 adds at once while the service saves a refresh token that the store rotated
// (and revoked the old one of): every add that said so is in the file, and so is the token, which
// a later run can still log in with.
TEST_F(ConfigWriters, ConcurrentAddsWhileTheServiceSavesARotatedTokenLoseNothing) {
  RotatingCloud const rotating;
  test_support::FakeCloud const& cloud = rotating.cloud;
  ASSERT_TRUE(cloud.started());
  std::string const env = rotating.env();
  test_support::write_file(files / "up/a.txt", "alpha");
  std::string config = config_json({tree_item("up", files / "up", "gd:/sync")});
  with_drive_account(config, cloud.base());
  write_config(config);
  test_support::ScopedEnv oauth_base("PELLI_TEST_OAUTH_BASE", cloud.base().c_str());
  test_support::ScopedEnv client("PELLI_GOOGLE_CLIENT_ID", "test-client");
  start();

  fs::path const out = files.path() / "adds";
  fs::create_directories(out);
  std::string script;
  for (int loop = 0; loop < 3; ++loop) {
    std::string const prefix = "a" + std::to_string(loop) + "_";
    script += "(for i in $(seq 1 25); do " + add_webdav(prefix + "$i") + " >" +
              test_support::shell_quoted(out) + "/" + prefix + "$i 2>&1; done) & ";
  }
  ASSERT_EQ(test_support::run(script + "wait"), 0);

  std::set<std::string> said_added;
  for (int loop = 0; loop < 3; ++loop)
    for (int i = 1; i <= 25; ++i) {
      std::string const name = "a" + std::to_string(loop) + "_" + std::to_string(i);
      std::string const said = test_support::read_file(out / name);
      if (said.find("Account " + name + " (webdav) added.") != std::string::npos)
        said_added.insert(name);
      else
        ADD_FAILURE() << name << ": " << said;
    }
  auto const names = account_names(test_support::read_file(config_file()));
  ASSERT_TRUE(names) << test_support::read_file(config_file());
  for (std::string const& name : said_added)
    EXPECT_TRUE(names->count(name))
        << name << " said added but is missing; the file has " << shown(names);
  EXPECT_EQ(names->size(), 76u) << shown(names);
  // The service read every version the commands wrote, and never half of one.
  EXPECT_EQ(lines_at("FatalError"), std::vector<std::string>{}) << log();

  // The service saved its rotated token into the file the commands wrote around it.
  ASSERT_TRUE(eventually([&] { return status_of("up")["errors"] == "0"; }, 60s)) << log();
  EXPECT_TRUE(eventually(
      [&] {
        for (std::string const& line : log_lines())
          if (line.find(" D Info\t") != std::string::npos &&
              line.find("pellimoravin.json") != std::string::npos &&
              line.find(".tmp") != std::string::npos)
            return true;
        return false;
      },
      30s))
      << log();
  EXPECT_EQ(terminate(), 0);
  test_support::write_file(files / "up/b.txt", "beta");
  Outcome const run = cli({"run", "up"}, "", env);
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
  EXPECT_NE(cloud.control("state").find("\"b.txt\""), std::string::npos);
}

// While another program holds the configuration's lock (a command stopped with Ctrl-Z), the
// rotated refresh token cannot be saved: the service says so, goes on without waiting for the
// lock at each request, and saves the token once the lock is free, before it ends at the latest.
TEST_F(ConfigWriters, ARotatedTokenHeldUpByAnotherWritersLockIsSavedBeforeTheEnd) {
  RotatingCloud const rotating;
  ASSERT_TRUE(rotating.cloud.started());
  test_support::write_file(files / "up/a.txt", "alpha");
  Item up = tree_item("up", files / "up", "gd:/sync");
  up.cycle = "3600";  // one pass: no later request could save it
  std::string config = config_json({up});
  with_drive_account(config, rotating.cloud.base());
  write_config(config);
  test_support::ScopedEnv oauth_base("PELLI_TEST_OAUTH_BASE", rotating.cloud.base().c_str());
  test_support::ScopedEnv client("PELLI_GOOGLE_CLIENT_ID", "test-client");
  // Not inherited by the service: its copy would hold the lock on.
  int const lock =
      ::open((config_file().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  start();
  ASSERT_TRUE(eventually([&] { return status_of("up")["errors"] == "0"; }, 60s)) << log();
  EXPECT_TRUE(eventually([&] {
    for (std::string const& line : lines_at("Warning"))
      if (line.find("account gd has a new refresh token") != std::string::npos) return true;
    return false;
  })) << log();
  EXPECT_NE(test_support::read_file(config_file()).find("refresh-1"), std::string::npos);
  ::close(lock);
  EXPECT_EQ(terminate(), 0);
  EXPECT_EQ(test_support::read_file(config_file()).find("refresh-1"), std::string::npos);
  test_support::write_file(files / "up/b.txt", "beta");
  Outcome const run = cli({"run", "up"}, "", rotating.env());
  EXPECT_EQ(run.status, 0) << run.out << run.err << log();
}

// A command that ends while another program still holds the configuration's lock cannot save the
// token the store rotated for it: it says so last, with the account and the way back in, and
// fails instead of reading as a clean run.
TEST_F(ConfigWriters, ACommandEndingWithItsRotatedTokenUnsavedSaysSoLastAndFails) {
  RotatingCloud const rotating;
  ASSERT_TRUE(rotating.cloud.started());
  test_support::write_file(files / "up/a.txt", "alpha");
  std::string config = config_json({tree_item("up", files / "up", "gd:/sync")});
  with_drive_account(config, rotating.cloud.base());
  write_config(config);
  int const lock =
      ::open((config_file().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Outcome const run = cli({"run", "up"}, "", rotating.env());
  ::close(lock);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::string err = run.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  std::string const last = err.substr(err.rfind('\n') + 1);
  EXPECT_NE(last.find("pellimoravin login gd"), std::string::npos) << run.out << run.err;
  EXPECT_NE(err.find("The new sign-in token of account gd could not be saved"), std::string::npos)
      << run.err;
}

// Something else at the lock's place is named as what it is, not as another program's lock,
// and nothing is written through it.
TEST_F(ConfigWriters, ALinkOrAFolderAtTheLocksPlaceIsNamedAsSuch) {
  ASSERT_EQ(test_support::run(add_webdav("first") + " >/dev/null 2>&1"), 0);
  std::string const before = test_support::read_file(config_file());
  fs::path const lock = config_file().string() + ".lock";
  struct Case {
    char const* what;
    std::function<void()> make;
  } const cases[] = {
      {"a symbolic link stands at its place",
       [&] { fs::create_symlink(files.path() / "elsewhere", lock); }},
      {"a folder stands at its place", [&] { fs::create_directory(lock); }},
  };
  for (Case const& c : cases) {
    fs::remove_all(lock);
    c.make();
    Outcome const added = cli({"account", "add", "webdav", "second", "--url", "https://d.example/x",
                               "--user", "u", "--no-check"},
                              "pw\n");
    EXPECT_EQ(added.status, 1) << c.what;
    EXPECT_NE(added.err.find(lock.string() + " cannot be opened (" + c.what + ")"),
              std::string::npos)
        << added.err;
    EXPECT_EQ(added.err.find("another program"), std::string::npos) << added.err;
    EXPECT_EQ(test_support::read_file(config_file()), before);
  }
  EXPECT_FALSE(fs::exists(files.path() / "elsewhere"));
}

// Temporary files that killed writers left beside the configuration and in the item folders go
// with the next write; those a writer may still be writing, and other files, stay.
TEST_F(ConfigWriters, TemporaryFilesOfKilledWritersGoWithTheNextWrite) {
  ASSERT_EQ(test_support::run(add_webdav("first") + " >/dev/null 2>&1"), 0);
  fs::path const state = data_dir() / "state";
  fs::path const status = data_dir() / "status";
  fs::create_directories(state);
  fs::create_directories(status);
  std::vector<fs::path> const stale{
      data_dir() / "pellimoravin.json.Ab3xZ9.tmp", state / "docs.tsv.Qw12Er.tmp",
      state / "docs.settled.Aa11Bb.tmp", state / "docs.staging.Cc22Dd.tmp",
      status / "docs.status.Zx98Cv.tmp"};
  std::vector<fs::path> const kept{data_dir() / "pellimoravin.json.Fresh1.tmp",
                                   state / "music.tsv.Fresh2.tmp", data_dir() / "notes.tmp",
                                   state / "docs.tsv"};
  auto const hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (auto const* files_of : {&stale, &kept})
    for (fs::path const& file : *files_of) {
      test_support::write_file(file, "half a file");
      if (file.filename().string().find("Fresh") == std::string::npos)
        fs::last_write_time(file, hour_ago);
    }
  fs::create_symlink(files.path() / "target", state / "old.tsv.Ln33Kk.tmp");
  ASSERT_EQ(test_support::run(add_webdav("second") + " >/dev/null 2>&1"), 0);
  for (fs::path const& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
  for (fs::path const& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::is_symlink(state / "old.tsv.Ln33Kk.tmp"));
}

// A command killed at each step of its write leaves the file as it was or as it was to become,
// whole; the next command writes as if nothing had happened.
TEST_F(ConfigWriters, AWriterKilledAtAnyStepLeavesTheOldOrTheNewFile) {
  struct Case {
    char const* step;
    bool written;  // the new file was in place when the writer died
  } const cases[] = {{"write", false}, {"fsync", false}, {"rename", false}, {"renamed", true}};
  ASSERT_EQ(test_support::run(add_webdav("first") + " >/dev/null 2>&1"), 0);
  for (Case const& c : cases) {
    std::string const name = std::string("killed_") + c.step;
    int const status = test_support::run(
        add_webdav(name, killing("PELLI_KILL_AT=" + std::string(c.step))) + " >/dev/null 2>&1");
    EXPECT_NE(status, 0) << c.step << ": the writer was not killed";
    auto const names = account_names(test_support::read_file(config_file()));
    ASSERT_TRUE(names) << c.step << ": " << test_support::read_file(config_file());
    EXPECT_TRUE(names->count("first")) << c.step << ": " << shown(names);
    EXPECT_EQ(names->count(name), c.written ? 1u : 0u) << c.step << ": " << shown(names);
  }
  ASSERT_EQ(test_support::run(add_webdav("after") + " >/dev/null 2>&1"), 0);
  auto const names = account_names(test_support::read_file(config_file()));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::set<std::string>{"first", "killed_renamed", "after"}));
}

// One writer is slow before its rename, a second one starts meanwhile and is killed while it
// writes: the file holds the first writer's change, whole.
TEST_F(ConfigWriters, AWriterKilledWhileAnotherIsSlowLeavesAWholeFile) {
  ASSERT_EQ(test_support::run(add_webdav("first") + " >/dev/null 2>&1"), 0);
  auto slow = std::async(std::launch::async, [&] {
    return test_support::run(add_webdav("slow", killing("PELLI_PAUSE_RENAME=2")) +
                             " >/dev/null 2>&1");
  });
  // The slow writer's temporary file is there: it waits before its rename now.
  ASSERT_TRUE(eventually([&] {
    for (std::string const& name : names_in(data_dir()))
      if (name.starts_with("pellimoravin.json.") && name.ends_with(".tmp")) return true;
    return false;
  }));
  int const killed =
      test_support::run(add_webdav("killed", killing("PELLI_KILL_AT=write")) + " >/dev/null 2>&1");
  EXPECT_NE(killed, 0);
  EXPECT_EQ(slow.get(), 0);
  auto const names = account_names(test_support::read_file(config_file()));
  ASSERT_TRUE(names) << "not whole: " << test_support::read_file(config_file());
  EXPECT_EQ(*names, (std::set<std::string>{"first", "slow"}));
}

}  // namespace
