// Copies staged by worker threads and published by the walk in decision order: a pass logs,
// reports, places and records exactly what a pass that copies one file at a time does, on a
// tree with every kind of decision; and a stop in the middle leaves no staging file and every
// destination either as it was or complete.
#include "core/sync/flow/CopyPipeline.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/versions/RecycleBin.h"
#include "tree_fixture.h"

namespace {

using namespace tree_test;
using KVO_Core::CopyPipeline;

// A file's size that no other file of the tree has: its copy is the one the sink disturbs.
constexpr std::size_t VICTIM_SIZE = 7777;

std::size_t staging_files(fs::path const& root) {
  std::size_t n = 0;
  for (auto const& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().ends_with(".kvo-part")) ++n;
  return n;
}

class CopyPipelinePass : public TreeItem {
 protected:
  struct Outcome {
    Tree source;
    Tree target;
    std::vector<std::string> log;
    std::vector<std::wstring> errors;
    std::uint64_t shortages = 0;
    std::uint64_t count = 0;
    std::string state;
    int log_syncs = 0;
    // The most lines of placed copies that one sync took to disk.
    std::size_t most_copies_per_sync = 0;
  };

  static KVO_Core::SyncFlags two_way() {
    KVO_Core::SyncFlags flags;
    flags.twoWaySync = true;
    flags.syncDeletions = true;
    flags.conflictCopies = true;
    flags.fatherSonPrinciple = true;
    flags.symlinks = KVO_Core::SymlinkMode::AsLink;
    return flags;
  }

  KVO_Core::SyncItem item_at(fs::path const& root, std::wstring const& name) const {
    return KVO_Core::SyncItem(name, KVO_Core::SyncItemType::Tree, w(root / "src"), w(root / "dst"),
                              L"", KVO_Core::Exclusions{}, two_way(), {});
  }

  void pass_at(fs::path const& root, std::wstring const& name, CopyPipeline::Options copies) {
    KVO_Core::RecycleBin::instance().bin_path(root / "bin");
    KVO_Core::ItemRunOptions options;
    options.state_file = root / "state/tree.tsv";
    options.copies = copies;
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::run_item(item_at(root, name), count, options);
  }

  // The pairs a first pass settles: what the second pass changes, renames, deletes and sets in
  // conflict.
  static void settled_tree(fs::path const& root) {
    put(root / "src/keep/changed.txt", "first version", 10);
    put(root / "src/keep/replaced.txt", "target will replace this", 10);
    put(root / "src/keep/renamed-old.txt", "a file that is renamed, 42 bytes long.....", 10);
    put(root / "src/keep/deleted.txt", "goes to the bin", 10);
    put(root / "src/keep/conflict.txt", "base", 10);
    fs::create_directories(root / "dst");
  }

  // Every kind of decision, with enough new files in nested folders that the bounds are met.
  static void changes(fs::path const& root) {
    put(root / "src/keep/changed.txt", "second version, longer", 20);
    put(root / "dst/keep/replaced.txt", "the target's newer content", 30);
    fs::rename(root / "src/keep/renamed-old.txt", root / "src/keep/renamed-new.txt");
    fs::remove(root / "src/keep/deleted.txt");
    put(root / "src/keep/conflict.txt", "source edit", 40);
    put(root / "dst/keep/conflict.txt", "target edit!", 41);
    for (int i = 0; i < 90; ++i)
      put(root / "src/new" / ("d" + std::to_string(i / 30)) / ("f" + std::to_string(i) + ".txt"),
          numbered_content(i), 50 + i);
    put(root / "src/new/d1/victim.bin", std::string(VICTIM_SIZE, 'v'), 50);
    put(root / "src/new/d1/empty.txt", "", 50);
    put(root / "src/new/d2/sub/deeper.txt", "below", 50);
    put(root / "dst/back/from-target.txt", "copied back to the source", 60);
    fs::create_directories(root / "src/links");
    fs::create_symlink("../keep/changed.txt", root / "src/links/to-changed");
    // More than the target's free room, without taking any: refused before it is read.
    struct statvfs fs_info {};
    ::statvfs(root.c_str(), &fs_info);
    std::uint64_t const free = std::uint64_t{fs_info.f_bavail} * fs_info.f_frsize;
    put(root / "src/new/d0/huge.bin", "", 50);
    fs::resize_file(root / "src/new/d0/huge.bin", free + (1ull << 30));
    fs::last_write_time(root / "src/new/d0/huge.bin", at(50));
    if (::geteuid() != 0) {
      put(root / "src/new/d2/locked.txt", "unreadable", 50);
      fs::permissions(root / "src/new/d2/locked.txt", fs::perms::none);
    }
  }

  // The lines of the pass's log file without their times, in the order written.
  Outcome outcome_at(fs::path const& root, fs::path const& log, std::wstring const& name) {
    Outcome outcome;
    std::string const narrow_root = root.string();
    std::string const narrow_name = Utilities::util::wstring_to_string(name);
    for (std::string const& line : lines_without_times(log))
      outcome.log.push_back(replaced(replaced(line, narrow_root, std::string("<root>")),
                                     narrow_name, std::string("<item>")));
    for (auto const& error : report.errors)
      outcome.errors.push_back(replaced(error, w(root), std::wstring(L"<root>")));
    outcome.shortages = report.shortage_count;
    outcome.count = count;
    fs::resize_file(root / "src/new/d0/huge.bin", 0);  // not worth comparing
    outcome.source = snapshot(root / "src");
    outcome.target = snapshot(root / "dst");
    outcome.state = replaced(test_support::read_file(root / "state/tree.tsv"), narrow_root,
                             std::string("<root>"));
    return outcome;
  }

  // Settles the tree one copy at a time, changes it, and runs the pass under test.
  Outcome run_at(fs::path const& root, std::wstring const& name, CopyPipeline::Options copies) {
    settled_tree(root);
    pass_at(root, name, {.workers = 0});
    changes(root);
    report = KVO_Core::SyncReport{};
    count = 0;
    fs::path const victim = root / "src/new/d1/victim.bin";
    std::atomic<bool> disturbed{false};
    // Called by whichever thread copies: the victim's source changes under its copy.
    sink.on_bytes = [&](std::uint64_t bytes) {
      if (bytes == VICTIM_SIZE && !disturbed.exchange(true)) fs::last_write_time(victim, at(99));
    };
    Utilities::Logging& logger = Utilities::Logging::instance();
    std::wstring const usual_log = logger.get_log_file_path_name();
    fs::path const log = root / "pass.log";
    logger.set_log_file_path_name(w(log));
    int syncs = 0;
    std::size_t copies_synced = 0;
    std::size_t most_per_sync = 0;
    // Before each sync: the copies' lines written since the one before.
    logger.set_before_sync([&] {
      ++syncs;
      std::size_t copies = 0;
      for (std::string const& line : lines_without_times(log))
        copies += line.find("copied_source_to_target ") != std::string::npos;
      most_per_sync = std::max(most_per_sync, copies - copies_synced);
      copies_synced = copies;
    });
    pass_at(root, name, copies);
    logger.set_before_sync({});
    logger.set_log_file_path_name(usual_log);
    sink.on_bytes = nullptr;
    EXPECT_TRUE(disturbed.load());
    Outcome outcome = outcome_at(root, log, name);
    outcome.log_syncs = syncs;
    outcome.most_copies_per_sync = most_per_sync;
    return outcome;
  }

  RecordingSink sink;
};

TEST_F(CopyPipelinePass, LogsPlacesAndRecordsAsOneCopyAtATime) {
  // Lines logged before a log file was ever open go to the first one: not to a pass's.
  Utilities::Logging& logger = Utilities::Logging::instance();
  std::wstring const usual_log = logger.get_log_file_path_name();
  logger.set_log_file_path_name(w(dir / "before.log"));
  logger.set_log_file_path_name(usual_log);
  fs::path const bin = KVO_Core::RecycleBin::instance().bin_path();
  KVO_Core::Config::instance()->settings.update(
      [](auto& s) { s.DeleteMode = KVO_Core::DeleteMode::RecycleBin; });
  Outcome const alone = run_at(dir / "alone", L"pipeline-alone", {.workers = 0});
  // Small bounds: the walk waits for the oldest copies by count and by bytes many times.
  Outcome const pipelined =
      run_at(dir / "pipelined", L"pipeline-works", {.workers = 3, .files = 5, .bytes = 20000});
  KVO_Core::RecycleBin::instance().bin_path(bin);

  EXPECT_EQ(pipelined.log, alone.log);
  EXPECT_EQ(pipelined.errors, alone.errors);
  EXPECT_EQ(pipelined.shortages, alone.shortages);
  EXPECT_EQ(pipelined.count, alone.count);
  EXPECT_EQ(pipelined.source, alone.source);
  EXPECT_EQ(pipelined.target, alone.target);
  EXPECT_EQ(pipelined.state, alone.state);
  EXPECT_EQ(staging_files(dir / "pipelined"), 0u);
  // Lines published together went to disk together: never more syncs than one copy at a time
  // makes, and copies ready together share one. How many are ready together is the workers' pace.
  EXPECT_LE(pipelined.log_syncs, alone.log_syncs);
  EXPECT_EQ(alone.most_copies_per_sync, 1u);
  EXPECT_GE(pipelined.most_copies_per_sync, 2u);

  // The pass did meet every kind of decision.
  auto const logged = [&](std::string const& part) {
    std::size_t n = 0;
    for (std::string const& line : alone.log) n += line.find(part) != std::string::npos;
    return n;
  };
  EXPECT_EQ(alone.target.at("new/d2/f89.txt"), numbered_content(89));
  EXPECT_EQ(alone.target.at("keep/changed.txt"), "second version, longer");
  EXPECT_EQ(alone.source.at("keep/replaced.txt"), "the target's newer content");
  EXPECT_EQ(alone.target.count("keep/renamed-new.txt"), 1u);
  EXPECT_EQ(alone.target.count("keep/deleted.txt"), 0u);
  EXPECT_EQ(alone.source.at("back/from-target.txt"), "copied back to the source");
  EXPECT_EQ(alone.target.at("links/to-changed"), "-> ../keep/changed.txt");
  EXPECT_EQ(alone.target.count("new/d1/victim.bin"), 0u);
  EXPECT_EQ(alone.target.count("new/d0/huge.bin"), 0u);
  EXPECT_EQ(alone.target.count("new/d1/empty.txt"), 0u);
  EXPECT_EQ(alone.shortages, 1u);
  EXPECT_GE(logged("<root>/src/keep/renamed-old.txt"), 1u);
  EXPECT_GE(logged("<root>/dst/keep/deleted.txt"), 1u);
  EXPECT_GE(logged("<root>/src/new/d1/victim.bin"), 1u);
  EXPECT_GE(logged("<root>/src/new/d1/empty.txt"), 1u);
  EXPECT_GE(alone.errors.size(), 1u);
  std::size_t conflict_copies = 0;
  for (auto const& [name, content] : alone.target)
    if (content == "source edit" || content == "target edit!") ++conflict_copies;
  EXPECT_EQ(conflict_copies, 2u);
}

// A folder's end does not wait for its copies: with one new file in each of ten folders, the
// first copy is still under way when the walk reaches the last folder.
TEST_F(CopyPipelinePass, CopiesStayUnderWayIntoTheNextFolders) {
  fs::path const root = dir / "across";
  for (int i = 0; i < 10; ++i)
    put(root / "src" / ("d" + std::to_string(i)) / "f.txt", numbered_content(i), 100 + i);
  fs::create_directories(root / "dst");
  std::thread::id const walk = std::this_thread::get_id();
  std::atomic<bool> held{false};
  std::atomic<bool> walk_went_on{false};
  sink.on_bytes = [&](std::uint64_t) {
    if (std::this_thread::get_id() == walk || held.exchange(true)) return;
    // A walk that waited at each folder's end for its copies would wait for this one.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(root / "dst/d9") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    walk_went_on = fs::exists(root / "dst/d9");
  };
  KVO_Core::ItemRunOptions options;
  options.state_file = root / "state/tree.tsv";
  options.copies = {.workers = 2, .files = 64, .bytes = 8 << 20};
  {
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::run_item(
        KVO_Core::SyncItem(L"pipeline-across", KVO_Core::SyncItemType::Tree, w(root / "src"),
                           w(root / "dst"), L"", KVO_Core::Exclusions{}, KVO_Core::SyncFlags{}, {}),
        count, options);
  }
  sink.on_bytes = nullptr;
  EXPECT_TRUE(held.load());
  EXPECT_TRUE(walk_went_on.load());
  EXPECT_EQ(snapshot(root / "dst"), snapshot(root / "src"));
  EXPECT_TRUE(report.errors.empty());
}

// Stopped after a few copies: whatever was under way is cancelled or published whole.
TEST_F(CopyPipelinePass, AStopLeavesNoStagingFileAndNoHalfCopy) {
  fs::path const root = dir / "stopped";
  Tree old_target;
  for (int i = 0; i < 120; ++i) {
    std::string const name = "d" + std::to_string(i / 40) + "/f" + std::to_string(i) + ".txt";
    std::string const content = numbered_content(i) + std::string(200000, 'x');
    put(root / "src" / name, content, 100 + i);
    if (i % 3 == 0) {
      put(root / "dst" / name, "old " + std::to_string(i), 10);
      old_target[name] = "old " + std::to_string(i);
    }
  }
  std::atomic<int> calls{0};
  sink.on_bytes = [&](std::uint64_t) {
    if (++calls == 40) stop = true;
  };
  KVO_Core::SyncFlags flags;
  KVO_Core::ItemRunOptions options;
  options.state_file = state_file;
  options.copies = {.workers = 4, .files = 16, .bytes = 8 << 20};
  {
    KVO_Core::SyncReportGuard guard(&report);
    KVO_Core::run_item(
        KVO_Core::SyncItem(L"pipeline-stopped", KVO_Core::SyncItemType::Tree, w(root / "src"),
                           w(root / "dst"), L"", KVO_Core::Exclusions{}, flags, {}),
        count, options);
  }
  sink.on_bytes = nullptr;
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(staging_files(root), 0u);
  Tree const source = snapshot(root / "src");
  std::size_t complete = 0;
  for (auto const& [name, content] : snapshot(root / "dst")) {
    if (content == "/") continue;
    auto const old = old_target.find(name);
    if (old != old_target.end() && content == old->second) continue;
    EXPECT_EQ(content, source.at(name)) << name;
    ++complete;
  }
  EXPECT_GT(complete, 0u);
  EXPECT_LT(complete, source.size());
}

}  // namespace
