// The controller: its lifecycle and what a front end reads of its passes. The stop test and the
// progress channel it inherits from the run context; it is the sink of that progress while it
// lives.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/control/CheckPath.h"
#include "core/control/ItemStatus.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/sync/decide/SyncPlan.h"
#include "utilities/Logging.h"
#include "utilities/ThreadSaveStack.h"

namespace KVO_Core {

class ChangeWatcher;
class SyncArbiter;
class SyncItem;
struct SyncReport;
struct LastRun;
class SyncControler;  // a front end's handle; only stored and handed back

// An item reported unreachable, kept for a front end.
struct UnreachableItem {
  std::wstring name;
  std::wstring text;
  bool warn = false;
};

// The controller: at most one exists; its worker thread runs passes over the configured items.
// The progress services below reach it through the sink it installs while it lives.
class Synchronize : public RunContext, private ProgressSink {
 public:
  // The progress note of the run context, not the sink's one below.
  using RunContext::note;

  // Lifecycle. create, destroy and a caller's test-then-create are serialised by one process-wide
  // lock. create makes and publishes a controller and starts its worker; it never replaces a live
  // one (null then). destroy stops, joins and deletes the current controller; destroy(mine) only
  // when it is still the current one (false otherwise). A non-empty `item_name` limits the passes
  // to that item, run even when it is switched off; the configuration is left as it is.
  // With mass_deletion_confirmed, a real pass carries out no deletion but those of
  // `confirmed_deletions` past the guards (see SyncState).
  static Synchronize* create(SyncType type, SyncControler* controler, SyncRole role,
                             bool mass_deletion_confirmed, std::string const& device_id,
                             std::wstring const& item_name = {},
                             std::shared_ptr<DeletionSet const> confirmed_deletions = {});
  static void destroy();
  static bool destroy(Synchronize* mine);
  static bool has_instance();
  // The current controller; std::runtime_error ("no_sync_active") when none exists.
  static Synchronize& instance();
  // Asks the current controller to end its passes (no join) and sets the stop flag.
  static void stop();
  // Ends the current controller's wait between passes at once; nothing without one.
  static void wake();
  // A controller exists and its worker has ended (after one pass, or after an exception).
  static bool instance_finished();

  ~Synchronize() override;
  Synchronize(Synchronize const&) = delete;
  Synchronize& operator=(Synchronize const&) = delete;

  // For a front end: the newest progress message (older ones dropped; empty when none), bytes of
  // the current file, files handled, notes, unreachable reports, the dry-run plan and what the
  // passes did. Read them only after the worker finished, except the first two and the
  // handled files and bytes (those of the copies that ended; the current file's come on top).
  SyncMessage get_message();
  std::uint64_t copied_bytes() const { return copied_.load(); }
  std::uint64_t count_files() const { return file_count_; }
  std::uint64_t handled_files() const { return handled_files_.load(); }
  std::uint64_t handled_bytes() const { return handled_bytes_.load(); }
  bool has_controler() const { return controler_ != nullptr; }
  SyncControler* sync_controler() const { return controler_; }
  bool finished() const { return finished_.load(); }
  SyncType type() const { return type_.load(); }
  std::vector<Utilities::LogMessage> const& notes() const { return notes_; }
  std::vector<UnreachableItem> const& unreachable_items() const { return unreachable_; }
  SyncPlan const& plan() const { return plan_; }
  FilesDone const& files_done() const { return done_; }
  // The status a real pass of the item recorded; none before one ended. Another process may have
  // written the item's status file since: this is the controller's own pass.
  std::optional<item_status::ItemStatus> recorded_status(std::wstring const& item) const {
    auto const found = passes_recorded_.find(item);
    if (found == passes_recorded_.end()) return std::nullopt;
    return found->second;
  }
  // The file status of the path is neither none nor not found.
  bool path_exists(std::wstring const& path) const;
  // A side of the item lies on a paired phone (its account is then that phone's id): such an
  // item runs only while the phone asks to be served.
  static bool device_item(SyncItem const& item, std::string& account);

  // The worker's body.
  void operator()();

 private:
  Synchronize(SyncType type, SyncControler* controler, SyncRole role, bool mass_deletion_confirmed,
              std::string device_id, std::wstring item_name,
              std::shared_ptr<DeletionSet const> confirmed_deletions);

  // ProgressSink, for the worker's callees.
  void copied_bytes(std::uint64_t bytes) override;
  void progress_message(std::wstring const& text, std::wstring const& detail,
                        std::uint64_t bytes) override;
  void note(Utilities::LogLevel level, std::string const& text) override;
  void handled(std::uint64_t files, std::uint64_t bytes) override;

  void pass_aborted(std::wstring const& text);
  void add_note(Utilities::LogLevel level, std::wstring const& text);
  void wait_between_passes();
  void watch_items();
  // The status of every item the configuration refused.
  void record_refused_items();

  // One pass and one item.
  void sync_items();
  void sync_item(SyncItem const& item);
  bool due(SyncItem const& item);
  bool pause_elapsed(SyncItem const& item);
  void report_sync_item(SyncItem const& item);
  void preview_sync_item(SyncItem const& item);
  // `recorded`: the item's status as item_status::recorded gave it at the start of the item's run.
  void run_sync_item(SyncItem const& item, std::optional<item_status::ItemStatus> const& recorded);
  // `drive`: why a local side's drive is not the one to use; empty: the reachability check's
  // reason.
  void report_unreachable(SyncItem const& item, std::wstring const& drive = {});
  bool write_protected(SyncItem const& item);
  void report_protected(char const* message_id, std::wstring const& path);
  // `error_lines`: the Error lines the item's run logged on this thread.
  LastRun last_run_of(SyncItem const& item, SyncReport const& report,
                      Utilities::ErrorLinesCounted const& error_lines) const;
  void run_reachable_item(SyncItem const& item);
  bool is_ssh_target_dir(std::wstring const& path);
  void prune_generations(SyncItem const& item);

  struct GenerationsPruned {
    std::uint16_t max_generations = 0;
    std::chrono::steady_clock::time_point when;
  };
  struct SshTargetDirCacheEntry {
    bool is_dir = false;
    std::chrono::steady_clock::time_point when;
  };

  std::atomic<SyncType> type_;
  std::uint64_t file_count_ = 0;
  SyncControler* controler_;
  std::thread worker_;
  std::atomic<bool> abort_{false};
  Utilities::ThreadSaveStack<SyncMessage> messages_;
  std::atomic<std::uint64_t> copied_{0};
  std::atomic<std::uint64_t> handled_files_{0};
  std::atomic<std::uint64_t> handled_bytes_{0};
  CheckPath check_path_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool woken_ = false;  // under mutex_: a wake-up not yet consumed by the wait
  SyncRole role_;
  bool mass_deletion_confirmed_;
  std::shared_ptr<DeletionSet const> confirmed_deletions_;
  std::unique_ptr<SyncArbiter> arbiter_;
  SyncPlan plan_;
  FilesDone done_;
  std::vector<UnreachableItem> unreachable_;
  std::vector<Utilities::LogMessage> notes_;
  std::string device_id_;
  std::wstring item_name_;  // the one item the passes take; all when empty
  std::atomic<bool> finished_{false};
  std::map<std::wstring, SshTargetDirCacheEntry> ssh_target_dirs_;
  std::map<std::wstring, bool> reachable_;
  // Why each item was last found unreachable, for its status while it stays so.
  std::map<std::wstring, std::wstring> unreachable_reason_;
  std::map<std::wstring, std::uint64_t> state_entries_;
  // The volumes of the local roots that each item's run took, for its status.
  std::map<std::wstring, item_status::RootVolumes> root_volumes_;
  std::map<std::wstring, GenerationsPruned> pruned_;
  std::map<std::wstring, item_status::ItemStatus> passes_recorded_;
  // Declared last: released first, after the worker was joined.
  std::unique_ptr<ChangeWatcher> watcher_;

  static std::atomic<Synchronize*> this_;
};

}  // namespace KVO_Core
