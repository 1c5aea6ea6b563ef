// Copies between this machine and a remote side, staged by worker threads on sessions of their
// own and published by the walk in decision order: up and down, on SFTP, WebDAV and S3, and down
// from Drive, OneDrive and Dropbox (whose uploads the walk makes between them), a pass logs,
// reports, places and records exactly what a pass that copies one file at a time does.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/remote/SshSessionScope.h"
#include "core/sync/flow/CopyPipeline.h"
#include "core/versions/RecycleBin.h"
#include "oauth_sides.h"
#include "sides_fixture.h"
#include "support/short_stalls.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;
using namespace sides_test;
using KVO_Core::CopyPipeline;

// The one file of the tree this large: its source changes while it is sent.
constexpr std::size_t CHANGING_SIZE = 9001;

// A remote tree as a snapshot shows a local one, read through a side of its own.
void read_remote(Place const& place, std::wstring const& folder, std::string const& relative,
                 fs::path const& scratch, Tree& tree) {
  PlaceListing const listing = place.list(folder);
  EXPECT_TRUE(listing.complete) << Utilities::util::wstring_to_string(folder);
  for (PlaceEntry const& entry : listing.entries) {
    std::string const name = relative + Utilities::util::wstring_to_string(entry.name);
    std::wstring const path = folder + L"/" + entry.name;
    if (entry.kind == EntryKind::Directory) {
      tree[name] = "/";
      read_remote(place, path, name + "/", scratch, tree);
      continue;
    }
    fs::remove(scratch);
    CopyFailure failure;
    EXPECT_EQ(place.read_into(path, w(scratch), failure), CopyResult::Done) << name;
    tree[name] = test_support::read_file(scratch);
  }
}

// The state file with the times of files written behind the engine's back while the test ran
// (the store's clock, not the test's) as "<now>".
std::string without_times_of_now(std::string const& state) {
  std::istringstream in(state);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string kept;
    for (std::string field; std::getline(fields, field, '\t');) {
      bool const time_of_now = field.size() == 19 && field > "1750000000000000000" &&
                               field.find_first_not_of("0123456789") == std::string::npos;
      kept += (kept.empty() ? "" : "\t") + (time_of_now ? std::string("<now>") : field);
    }
    out += kept + "\n";
  }
  return out;
}

// Lines logged before a log file was ever open go to the first one: that one, in `folder`, not
// a pass's.
void open_a_first_log(fs::path const& folder) {
  Utilities::Logging& logger = Utilities::Logging::instance();
  std::wstring const usual_log = logger.get_log_file_path_name();
  logger.set_log_file_path_name(w(folder / "before.log"));
  logger.set_log_file_path_name(usual_log);
}

// No stop flag of the test's own: a pass given up stops the walk as it stops the service's. The
// process's flag (set while no controller runs) is set again at the end.
struct ProcessStopCleared {
  ProcessStopCleared() { KVO_Core::RunContext::set_stop(false); }
  ~ProcessStopCleared() { KVO_Core::RunContext::set_stop(true); }
  ProcessStopCleared(ProcessStopCleared const&) = delete;
  ProcessStopCleared& operator=(ProcessStopCleared const&) = delete;
};

struct PipelineRow {
  char const* name;
  std::function<std::unique_ptr<SideUnderTest>()> make;
  bool writes_apart = true;  // false: the store takes one write at a time, the walk's
};

class RemotePipelineConcurrency : public testing::TestWithParam<PipelineRow> {
 protected:
  struct Outcome {
    Tree local;
    Tree remote;
    std::vector<std::string> log;
    std::vector<std::wstring> errors;
    std::uint64_t count = 0;
    std::string state;
    bool copied_elsewhere = false;      // bytes were sent by a thread other than the walk's
    bool large_sent_elsewhere = false;  // so were those of the one large file, sent up
  };

  void SetUp() override {
    side_ = GetParam().make();
    if (!side_->problem().empty()) GTEST_SKIP() << side_->problem();
    KVO_Core::Config::instance()->settings.update(
        [](auto& s) { s.DeleteMode = KVO_Core::DeleteMode::Permanent; });
    open_a_first_log(dir_.path());
  }

  static KVO_Core::SyncFlags two_way() {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    flags.syncDeletions = true;
    flags.conflictCopies = true;
    flags.fatherSonPrinciple = true;
    return flags;
  }

  // Writes a file on the remote side behind the engine's back.
  void put_remote(std::wstring const& path, std::string const& content) {
    fs::path const scratch = dir_ / "upload.tmp";
    test_support::write_file(scratch, content);
    RemotePlace const place(side_->root());
    ASSERT_EQ(place.make_folders(path.substr(0, path.rfind(L'/'))).reason,
              Utilities::FilesystemUtil::no_failure);
    CopyFailure failure;
    ASSERT_EQ(place.write(LocalPlace(), w(scratch), path, failure), CopyResult::Done)
        << Utilities::util::wstring_to_string(failure.message);
  }

  void pass(fs::path const& local, std::wstring const& remote, std::wstring const& name,
            CopyPipeline::Options copies) {
    KVO_Core::ItemRunOptions options;
    options.state_file = local / "state/tree.tsv";
    options.copies = copies;
    KVO_Core::SyncReportGuard guard(&report_);
    KVO_Core::run_item(KVO_Core::SyncItem(name, KVO_Core::SyncItemType::Tree, w(local / "src"),
                                          remote, L"", KVO_Core::Exclusions{}, two_way(), {}),
                       count_, options);
  }

  // Settles a tree one copy at a time, changes both sides, and runs the pass under test.
  Outcome run_at(std::string const& run, CopyPipeline::Options copies) {
    fs::path const local = dir_ / run;
    std::wstring const remote = side_->root() + L"/" + w(fs::path(run));
    std::wstring const name = L"remote-pipeline-" + w(fs::path(run));
    EXPECT_TRUE(ssh_mkdir_p(remote));
    report_ = KVO_Core::SyncReport{};
    put(local / "src/keep/changed.txt", "first version", 10);
    put(local / "src/keep/replaced.txt", "the remote side replaces this", 10);
    put(local / "src/keep/deleted.txt", "goes", 10);
    put(local / "src/keep/renamed-old.txt", "a file that is renamed, 42 bytes long.....", 10);
    pass(local, remote, name, {.workers = 0});
    EXPECT_EQ(report_.errors, std::vector<std::wstring>{});

    put(local / "src/keep/changed.txt", "second version, longer", 20);
    put_remote(remote + L"/keep/replaced.txt", "the remote side's newer, longer content");
    fs::remove(local / "src/keep/deleted.txt");
    fs::rename(local / "src/keep/renamed-old.txt", local / "src/keep/renamed-new.txt");
    for (int i = 0; i < 60; ++i)
      put(local / "src/new" / ("d" + std::to_string(i / 20)) / ("f" + std::to_string(i) + ".txt"),
          numbered_content(i), 50 + i);
    put(local / "src/new/d1/changing.bin", std::string(CHANGING_SIZE, 'c'), 50);
    put(local / "src/new/d1/empty.txt", "", 50);
    put_remote(remote + L"/back/from-remote.txt", "comes down to this machine");
    // Goes up right after a copy down of its folder: where the walk makes copies up itself, the
    // one down is published first.
    put(local / "src/back/to-remote.txt", "goes up after the one that comes down", 50);
    put_remote(remote + L"/back/deep/second.txt", "also comes down");

    report_ = KVO_Core::SyncReport{};
    count_ = 0;
    std::atomic<bool> changed{false};
    // Called by whichever thread sends the file: its source changes under the upload.
    bool elsewhere = false;
    bool large_elsewhere = false;
    std::mutex elsewhere_mutex;
    std::thread::id const walk = std::this_thread::get_id();
    sink_.on_bytes = [&](std::uint64_t bytes) {
      if (std::this_thread::get_id() != walk) {
        std::lock_guard const lock(elsewhere_mutex);
        elsewhere = true;
        large_elsewhere |= bytes >= CHANGING_SIZE;
      }
      if (bytes >= CHANGING_SIZE && !changed.exchange(true))
        fs::last_write_time(local / "src/new/d1/changing.bin", at(99));
    };
    Utilities::Logging& logger = Utilities::Logging::instance();
    std::wstring const usual_log = logger.get_log_file_path_name();
    fs::path const log = local / "pass.log";
    logger.set_log_file_path_name(w(log));
    pass(local, remote, name, copies);
    logger.set_log_file_path_name(usual_log);
    sink_.on_bytes = nullptr;
    EXPECT_TRUE(changed.load());

    Outcome outcome;
    outcome.copied_elsewhere = elsewhere;
    outcome.large_sent_elsewhere = large_elsewhere;
    std::string const narrow_remote = Utilities::util::wstring_to_string(remote);
    std::string const narrow_name = Utilities::util::wstring_to_string(name);
    auto const general = [&](std::string text) {
      text = replaced(text, narrow_remote, std::string("<remote>"));
      text = replaced(text, local.string(), std::string("<local>"));
      return replaced(text, narrow_name, std::string("<item>"));
    };
    for (std::string const& line : lines_without_times(log))
      // Said once in the process, by whichever session first meets the server's key.
      if (line.find("host_key_stored") == std::string::npos) outcome.log.push_back(general(line));
    for (std::wstring const& error : report_.errors)
      outcome.errors.push_back(replaced(replaced(error, remote, std::wstring(L"<remote>")),
                                        w(local), std::wstring(L"<local>")));
    outcome.count = count_;
    outcome.local = snapshot(local / "src");
    RemotePlace const reader(side_->root());
    read_remote(reader, remote, "", dir_ / "download.tmp", outcome.remote);
    outcome.state =
        without_times_of_now(general(test_support::read_file(local / "state/tree.tsv")));
    return outcome;
  }

  std::atomic<bool> stop_{false};
  KVO_Core::RunContext::StopOverride stop_override_{stop_};
  test_support::TempDir dir_;
  std::unique_ptr<SideUnderTest> side_;
  KVO_Core::SyncReport report_;
  std::uint64_t count_ = 0;
  RecordingSink sink_;
};

TEST_P(RemotePipelineConcurrency, UpAndDownLogsPlacesAndRecordsAsOneCopyAtATime) {
  Outcome const alone = run_at("alone", {.workers = 0});
  // Small bounds: the walk waits for the oldest copies by count and by bytes many times.
  Outcome const pipelined = run_at("pipelined", {.workers = 3, .files = 5, .bytes = 12000});

  EXPECT_EQ(pipelined.log, alone.log);
  EXPECT_EQ(pipelined.errors, alone.errors);
  EXPECT_EQ(pipelined.count, alone.count);
  EXPECT_EQ(pipelined.local, alone.local);
  EXPECT_EQ(pipelined.remote, alone.remote);
  EXPECT_EQ(pipelined.state, alone.state);
  EXPECT_FALSE(alone.copied_elsewhere);
  EXPECT_TRUE(pipelined.copied_elsewhere);
  if (!GetParam().writes_apart) {
    EXPECT_FALSE(pipelined.large_sent_elsewhere);
  }

  // The pass did copy up and down, make a generation, rename, delete and report a failure.
  EXPECT_EQ(alone.remote.at("new/d2/f59.txt"), numbered_content(59));
  EXPECT_EQ(alone.remote.at("keep/changed.txt"), "second version, longer");
  EXPECT_EQ(alone.remote.at("keep/changed.txt.bak.1"), "first version");
  EXPECT_EQ(alone.local.at("keep/replaced.txt"), "the remote side's newer, longer content");
  EXPECT_EQ(alone.local.at("back/deep/second.txt"), "also comes down");
  EXPECT_EQ(alone.remote.count("keep/renamed-new.txt"), 1u);
  EXPECT_EQ(alone.remote.count("keep/renamed-old.txt"), 0u);
  EXPECT_EQ(alone.remote.count("keep/deleted.txt"), 0u);
  EXPECT_EQ(alone.remote.count("new/d1/empty.txt"), 0u);
  bool changing_reported = false;
  for (std::wstring const& error : alone.errors)
    changing_reported |= error.find(L"changing.bin") != std::wstring::npos;
  EXPECT_TRUE(changing_reported);
}

// A server that takes no new connection while the walk's session stands (as one that allows a
// single session per user): the workers cannot reach it, so the walk's thread makes the copies
// on its own session, and the pass ends as one that copies one file at a time.
TEST(RemotePipelineFallbackConcurrency, CopiesTheWorkersCannotSendAreMadeOnTheWalksSession) {
  test_support::ShortStalls const short_stalls;
  std::atomic<bool> stop{false};
  KVO_Core::RunContext::StopOverride const stop_override(stop);
  SftpBackend const side;
  if (!side.problem().empty()) GTEST_SKIP() << side.problem();
  test_support::TempDir dir;
  std::wstring const remote = side.root() + L"/tree";
  ASSERT_TRUE(ssh_mkdir_p(remote));
  KVO_Core::SyncFlags flags;
  flags.twoWaySync = true;
  KVO_Core::SyncItem const item(L"remote-pipeline-fallback", KVO_Core::SyncItemType::Tree,
                                w(dir.path() / "src"), remote, L"", KVO_Core::Exclusions{}, flags,
                                {});
  KVO_Core::ItemRunOptions options;
  options.state_file = dir.path() / "state/tree.tsv";
  options.copies = {.workers = 3, .files = 4, .bytes = 1 << 20};
  std::uint64_t count = 0;
  put(dir.path() / "src/first.txt", "opens the walk's session", 10);
  {
    KVO_Core::SyncReport report;
    KVO_Core::SyncReportGuard const guard(&report);
    KVO_Core::run_item(item, count, options);
    ASSERT_EQ(report.errors, std::vector<std::wstring>{});
  }

  side.server().hold_new_connections();
  Tree expected{{"first.txt", "opens the walk's session"}};
  for (int i = 0; i < 12; ++i) {
    std::string const name = "d" + std::to_string(i % 2) + "/f" + std::to_string(i) + ".txt";
    put(dir.path() / "src" / name, numbered_content(i), 20 + i);
    expected[name] = numbered_content(i);
    expected["d" + std::to_string(i % 2)] = "/";
  }
  KVO_Core::SyncReport report;
  {
    KVO_Core::SyncReportGuard const guard(&report);
    KVO_Core::run_item(item, count, options);
  }
  EXPECT_EQ(report.errors, std::vector<std::wstring>{});
  EXPECT_FALSE(report.abandoned);
  Tree arrived;
  RemotePlace const reader(side.root());
  read_remote(reader, remote, "", dir.path() / "download.tmp", arrived);
  EXPECT_EQ(arrived, expected);
}

// A store that turns a copy away as too busy gives the pass up in that copy's place. Where a
// worker's copy down did it, the copies behind it (which the workers may have made already) are
// not placed; where the walk's own copy up did it, the copies down before it are. Either way the
// pass logs, places and records what a pass that copies one file at a time does.
struct BusyCase {
  char const* name;
  bool two_way;
  char const* refused;  // the file the store turns away
  char const* placed;   // a file that arrives before it
  // Copies under way at most: with more than the twelve down, none is published before the walk
  // has gone past them all.
  std::size_t files;
  // A local name the store cannot hold, whose warning comes after the copies down.
  bool unholdable = false;
};

class RemotePipelineBusyConcurrency : public testing::TestWithParam<BusyCase> {
 protected:
  struct Outcome {
    std::vector<std::string> log;
    std::vector<std::string> errors;
    bool abandoned = false;
    Tree local;
    Tree remote;
    std::string state;
  };

  void SetUp() override {
    test_support::TempDir scratch;
    open_a_first_log(scratch.path());
  }

  // Twelve files on the store come down; with two ways, one local file goes up after them.
  static Outcome run(std::string const& name, CopyPipeline::Options copies) {
    BusyCase const& row = GetParam();
    Outcome outcome;
    ProcessStopCleared const no_stop;
    GraphOrBoxSide const side("onedrive");
    EXPECT_EQ(side.problem(), "");
    if (!side.problem().empty()) return outcome;
    test_support::TempDir dir;
    fs::path const remote = side.server().root() / "side/tree";
    for (int i = 0; i < 12; ++i) {
      fs::path const file = remote / "a" / ("f" + std::to_string(i) + ".txt");
      test_support::write_file(file, numbered_content(i));
      fs::last_write_time(file, at(10 + i));
    }
    // With one way, a file only here goes after the copies down, but not after a pass given up.
    if (!row.two_way) put(dir.path() / "dst/b/only-here.txt", "stays", 20);
    if (row.two_way) {
      // A folder both sides have, so that the walk makes none after the copies down.
      put(dir.path() / "dst/b/kept.txt", "on both sides", 20);
      put(remote / "b/kept.txt", "on both sides", 20);
      put(dir.path() / "dst/b/up.txt", "goes up after the copies down", 30);
    }
    if (row.unholdable) put(dir.path() / "dst/b/a\\b.txt", "stays here", 30);
    side.server().set_faults(std::string(R"([{"path": ")") + row.refused +
                             R"(", "times": 100, "status": 429}])");
    KVO_Core::ItemRunOptions options;
    options.state_file = dir.path() / "state/tree.tsv";
    options.copies = copies;
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = row.two_way;
    flags.syncDeletions = true;
    std::uint64_t count = 0;
    KVO_Core::SyncReport report;
    Utilities::Logging& logger = Utilities::Logging::instance();
    std::wstring const usual_log = logger.get_log_file_path_name();
    logger.set_log_file_path_name(w(dir.path() / "pass.log"));
    {
      KVO_Core::SyncReportGuard const guard(&report);
      KVO_Core::run_item(KVO_Core::SyncItem(w(fs::path(name)), KVO_Core::SyncItemType::Tree,
                                            side.root() + L"/tree", w(dir.path() / "dst"), L"",
                                            KVO_Core::Exclusions{}, flags, {}),
                         count, options);
    }
    logger.set_log_file_path_name(usual_log);
    std::string const root = Utilities::util::wstring_to_string(side.root());
    auto const general = [&](std::string text) {
      text = replaced(text, root, std::string("<remote>"));
      text = replaced(text, dir.path().string(), std::string("<local>"));
      text = std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "<server>");
      return replaced(text, name, std::string("<item>"));
    };
    for (std::string const& line : lines_without_times(dir.path() / "pass.log"))
      // Said once in the process, by the first pass that meets the store.
      if (line.find("oauth_client_missing") == std::string::npos)
        outcome.log.push_back(general(line));
    for (std::wstring const& error : report.errors)
      outcome.errors.push_back(general(Utilities::util::wstring_to_string(error)));
    outcome.abandoned = report.abandoned;
    outcome.local = snapshot(dir.path() / "dst");
    outcome.remote = snapshot(remote);
    if (fs::exists(dir.path() / "state/tree.tsv"))
      outcome.state = general(test_support::read_file(dir.path() / "state/tree.tsv"));
    return outcome;
  }
};

TEST_P(RemotePipelineBusyConcurrency, AStoreTooBusyForOneCopyEndsThePassInItsPlace) {
  Outcome const alone = run("busy-alone", {.workers = 0});
  Outcome const pipelined =
      run("busy-pipelined", {.workers = 3, .files = GetParam().files, .bytes = 1 << 20});

  EXPECT_TRUE(alone.abandoned);
  EXPECT_EQ(alone.local.count(std::string("a/") + GetParam().refused), 0u);
  EXPECT_EQ(alone.remote.count("b/up.txt"), 0u);
  EXPECT_EQ(alone.local.count(GetParam().placed), 1u);
  if (!GetParam().two_way) {
    EXPECT_EQ(alone.local.count("b/only-here.txt"), 1u);
  }
  EXPECT_EQ(pipelined.abandoned, alone.abandoned);
  EXPECT_EQ(pipelined.errors, alone.errors);
  EXPECT_EQ(pipelined.log, alone.log);
  EXPECT_EQ(pipelined.local, alone.local);
  EXPECT_EQ(pipelined.remote, alone.remote);
  EXPECT_EQ(pipelined.state, alone.state);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RemotePipelineBusyConcurrency,
    testing::Values(BusyCase{"a_copy_down", false, "f5.txt", "a/f4.txt", 8},
                    BusyCase{"a_copy_down_before_a_deletion", false, "f5.txt", "a/f4.txt", 16},
                    BusyCase{"a_copy_down_before_a_warning", true, "f5.txt", "a/f4.txt", 16, true},
                    BusyCase{"the_walks_copy_up", true, "up.txt", "a/f9.txt", 16}),
    [](testing::TestParamInfo<BusyCase> const& info) { return std::string(info.param.name); });

// Copies up, queued behind one that the store turns away, are withdrawn or placed, but every
// file they were to replace keeps its name: one renamed to its backup version for a copy that
// is withdrawn gets its name back.
TEST(RemotePipelineGivenUp, EveryReplacedFileKeepsItsNameOnTheStore) {
  S3Side const side;
  if (!side.problem().empty()) GTEST_SKIP() << side.problem();
  ProcessStopCleared const no_stop;
  test_support::TempDir dir;
  std::wstring const remote = side.root() + L"/gen";
  ASSERT_TRUE(ssh_mkdir_p(remote));
  KVO_Core::SyncFlags flags;
  flags.fatherSonPrinciple = true;
  KVO_Core::SyncItem const item(L"remote-pipeline-given-up", KVO_Core::SyncItemType::Tree,
                                w(dir.path() / "src"), remote, L"", KVO_Core::Exclusions{}, flags,
                                {});
  KVO_Core::ItemRunOptions options;
  options.state_file = dir.path() / "state/tree.tsv";
  auto const version = [](int i, int v) {
    return "version " + std::to_string(v) + " of file " + std::to_string(i);
  };
  for (int i = 0; i < 12; ++i)
    put(dir.path() / "src" / ("f" + std::to_string(i) + ".txt"), version(i, 1), 10);
  std::uint64_t count = 0;
  {
    KVO_Core::SyncReport report;
    KVO_Core::SyncReportGuard const guard(&report);
    options.copies = {.workers = 0};
    KVO_Core::run_item(item, count, options);
    ASSERT_EQ(report.errors, std::vector<std::wstring>{});
  }

  for (int i = 0; i < 12; ++i)
    put(dir.path() / "src" / ("f" + std::to_string(i) + ".txt"), version(i, 2) + " longer", 20);
  std::string const root = Utilities::util::wstring_to_string(side.root());
  std::string const bucket =
      root.substr(root.find(":/") + 2, root.find("/side") - root.find(":/") - 2);
  test_support::S3Server::shared().set_faults(
      bucket,
      R"([{"method": "PUT", "contains": "f5.txt.bak", "times": -1, "action": "pass"},
                    {"method": "PUT", "contains": "f5.txt", "times": 2, "action": "status",
                     "status": 503}])");
  KVO_Core::SyncReport report;
  {
    KVO_Core::SyncReportGuard const guard(&report);
    options.copies = {.workers = 3, .files = 4, .bytes = 1 << 20};
    KVO_Core::run_item(item, count, options);
  }
  test_support::S3Server::shared().set_faults(bucket, "[]");
  EXPECT_TRUE(report.abandoned);

  Tree arrived;
  read_remote(RemotePlace(side.root()), remote, "", dir.path() / "download.tmp", arrived);
  EXPECT_EQ(arrived.at("f5.txt"), version(5, 1));
  for (int i = 0; i < 12; ++i) {
    std::string const name = "f" + std::to_string(i) + ".txt";
    ASSERT_EQ(arrived.count(name), 1u) << name << " is left only as a backup version";
    bool const replaced = arrived.at(name) == version(i, 2) + " longer";
    EXPECT_TRUE(replaced || arrived.at(name) == version(i, 1)) << name;
    // A backup version only of a file that was replaced.
    EXPECT_EQ(arrived.count(name + ".bak.1"), replaced ? 1u : 0u) << name;
  }
  EXPECT_EQ(test_support::S3Server::shared().open_uploads(bucket), 0);
}

// Each thread paces its own transfers: under a rate limit the files go one at a time, and the
// pass takes as long as the limit asks for all of them together.
TEST(RemotePipelineLimit, ARateLimitHoldsForTheWholePass) {
  std::atomic<bool> stop{false};
  KVO_Core::RunContext::StopOverride const stop_override(stop);
  SftpBackend const side;
  if (!side.problem().empty()) GTEST_SKIP() << side.problem();
  test_support::TempDir dir;
  std::wstring const remote = side.root() + L"/limited";
  ASSERT_TRUE(ssh_mkdir_p(remote));
  for (int i = 0; i < 4; ++i)
    put(dir.path() / "src" / ("f" + std::to_string(i) + ".bin"), std::string(512 << 10, 'r'), 10);
  KVO_Core::Config::instance()->settings.update([](auto& s) { s.TransferLimitKB = 1024; });
  KVO_Core::ItemRunOptions options;
  options.state_file = dir.path() / "state/tree.tsv";
  std::uint64_t count = 0;
  KVO_Core::SyncReport report;
  auto const start = std::chrono::steady_clock::now();
  {
    KVO_Core::SyncReportGuard const guard(&report);
    KVO_Core::run_item(
        KVO_Core::SyncItem(L"remote-pipeline-limit", KVO_Core::SyncItemType::Tree,
                           w(dir.path() / "src"), remote, L"", KVO_Core::Exclusions{}, {}, {}),
        count, options);
  }
  auto const took = std::chrono::steady_clock::now() - start;
  KVO_Core::Config::instance()->settings.update([](auto& s) { s.TransferLimitKB = 0; });
  EXPECT_EQ(report.errors, std::vector<std::wstring>{});
  EXPECT_EQ(count, 4u);
  // 2 MiB at 1 MiB/s, less the first piece of each file, which goes before any wait.
  EXPECT_GE(took, std::chrono::milliseconds(1500));
}

INSTANTIATE_TEST_SUITE_P(
    Sides, RemotePipelineConcurrency,
    testing::Values(
        PipelineRow{"sftp", [] { return std::unique_ptr<SideUnderTest>(new SftpBackend); }},
        PipelineRow{"webdav", [] { return std::unique_ptr<SideUnderTest>(new WebdavSide); }},
        PipelineRow{"s3", [] { return std::unique_ptr<SideUnderTest>(new S3Side); }},
        // Stores that take one write at a time: only the copies down go on workers.
        PipelineRow{"gdrive", [] { return std::unique_ptr<SideUnderTest>(new DriveSide); }, false},
        PipelineRow{"onedrive",
                    [] { return std::unique_ptr<SideUnderTest>(new GraphOrBoxSide("onedrive")); },
                    false},
        PipelineRow{"dropbox",
                    [] { return std::unique_ptr<SideUnderTest>(new GraphOrBoxSide("dropbox")); },
                    false}),
    [](testing::TestParamInfo<PipelineRow> const& info) { return std::string(info.param.name); });

}  // namespace
