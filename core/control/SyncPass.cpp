// One pass of the controller over the configured items: which items are taken, the checks before
// an item runs, the engine run with pruning, and what is recorded afterwards.
#include <algorithm>
#include <filesystem>

#include "core/config/Config.h"
#include "core/config/ItemFileMoves.h"
#include "core/config/StateLocation.h"
#include "core/config/VolumeName.h"
#include "core/control/BackupProof.h"
#include "core/control/ChangeWatcher.h"
#include "core/control/Due.h"
#include "core/control/ItemStatus.h"
#include "core/control/RootVolume.h"
#include "core/control/Synchronize.h"
#include "core/crypto/TargetEncryption.h"
#include "core/devicelink/DeviceLink.h"
#include "core/remote/SshSessionScope.h"
#include "core/run/LeftOut.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/ItemRun.h"
#include "core/sync/common/FailureGuard.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/sides/RemotePlace.h"
#include "core/versions/MadeVersions.h"
#include "core/versions/PruneTarget.h"
#include "utilities/FailureReasons.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

using Utilities::LogLevel;
using Utilities::translation::translate;
using Utilities::translation::translate_n;
using FileInfoResult = Utilities::FilesystemUtil::FileInfoResult;

// Once the pass has written the item's files beside the configuration (its state, its status): an
// item removed or renamed meanwhile keeps none of them under its name.
class GoneItemCheck {
 public:
  explicit GoneItemCheck(SyncItem const& item) : item_(item) {}
  ~GoneItemCheck() { remove_files_of_gone_item(item_); }
  GoneItemCheck(GoneItemCheck const&) = delete;
  GoneItemCheck& operator=(GoneItemCheck const&) = delete;

 private:
  SyncItem const& item_;
};

}  // namespace

void Synchronize::sync_items() {
  // One session per account serves every item of the pass.
  SshSessionScope sessions;
  SyncPlanGuard plan_guard(type_.load() == SyncType::Preview ? &plan_ : nullptr);
  LeftOutGuard left_out_guard(type_.load() == SyncType::Preview ? &plan_.left_out : nullptr);
  std::vector<SyncItem> const items = Config::instance()->syncitems();
  for (SyncItem const& item : items) {
    if (abort_.load()) break;
    if (!device_id_.empty()) {
      std::string account;
      if (!device_item(item, account) || account != device_id_) continue;
    }
    if (!item_name_.empty()) {
      if (item.name != item_name_) continue;
      // Named by the caller, it runs even when switched off; only this copy is switched on.
      SyncItem chosen = item;
      chosen.flags.enabled = true;
      sync_item(chosen);
      continue;
    }
    sync_item(item);
  }
}

void Synchronize::sync_item(SyncItem const& item) {
  Utilities::log_at(LogLevel::Debug, L"Synchronize::sync_item: " + item.name);
  SyncType const type = type_.load();
  bool const real = type == SyncType::Once || type == SyncType::Continuous;
  std::string account;
  bool const phone = device_item(item, account);
  bool const served = phone && DeviceLink::instance().serving(account);
  if (!item.flags.enabled) {
    // A served phone would otherwise wait its full hour for an item that does not run now.
    if (served && real) DeviceLink::instance().item_skipped(account, item.name);
    return;
  }
  Utilities::log_at(LogLevel::Debug, L"Synchronize::operator()() Start of " + item.name);
  if (type == SyncType::Continuous &&
      !item.flags.schedule.allows(std::chrono::system_clock::now())) {
    if (served) DeviceLink::instance().item_skipped(account, item.name);
    return;
  }
  if (phone) {
    if (!served) return;
    // The phone's address, port and password are new with every serve: an earlier answer of
    // the reachability cache says nothing about them.
    check_path_.forget(side_text(item.source()), side_text(item.target()));
  } else if (type != SyncType::Preview && !due(item)) {
    return;
  }
  auto const start = std::chrono::steady_clock::now();
  if (type == SyncType::Count)
    run_sync_item(item, item_status::recorded(item));
  else if (type == SyncType::Preview)
    preview_sync_item(item);
  else
    report_sync_item(item);
  if (watcher_) {
    // Its run may have made a folder that was missing; what it holds has just been synchronised.
    watcher_->resume(item.name);
    // A change seen during the run makes the item due again; one seen before a run that did not
    // reach its sides is still to be carried over once they are back.
    auto const reach = reachable_.find(item.name);
    if (reach == reachable_.end() || reach->second) watcher_->clear(item.name, start);
  }
  // A run cut short by a reload or a stop has not passed: the next controller runs it again
  // while the phone is still served.
  if (phone && real && !abort_.load()) DeviceLink::instance().item_passed(account, item.name);
}

bool Synchronize::due(SyncItem const& item) {
  // A folder that appeared since (a source plugged in again) counts as changed as a whole.
  if (watcher_ && watcher_->resume(item.name)) watcher_->changed(item.name);
  if (watcher_ && watcher_->watching(item.name))
    return watched_item_due(watcher_->last_change(item.name), item.last_sync,
                            std::chrono::steady_clock::now());
  return pause_elapsed(item);
}

bool Synchronize::pause_elapsed(SyncItem const& item) {
  auto const now = std::chrono::steady_clock::now();
  bool const result = cycle_elapsed(item.last_sync, item.sync_cycle, now);
  Utilities::log_at(LogLevel::Debug, L"Synchronize::pause_elapsed() for " + item.name + L": " +
                                         (result ? L"true" : L"false"));
  if (!result) {
    Utilities::log_at(LogLevel::Debug, "now: ", now);
    Utilities::log_at(LogLevel::Debug, "last_sync: ", item.last_sync);
  }
  return result;
}

bool Synchronize::device_item(SyncItem const& item, std::string& account) {
  for (auto const* side : {&item.source(), &item.target()}) {
    SshPath const* ssh = item.ssh_path(*side);
    if (!ssh) continue;
    std::string const& name = ssh->account().name();
    if (Config::instance()->find_device(name)) {
      account = name;
      return true;
    }
  }
  return false;
}

void Synchronize::report_sync_item(SyncItem const& item) {
  // Ends after the run and the record, the last writers of the item's files.
  GoneItemCheck const gone_check(item);
  // Read once: the drive check and the record take it.
  item_status::Reading const status = item_status::read_recorded(item);
  std::uint64_t const files_before = file_count_;
  SyncReport report;
  LeftOut left_out;
  Utilities::ErrorLinesCounted error_lines;
  {
    SyncReportGuard guard(&report);
    LeftOutGuard left_out_guard(&left_out);
    run_sync_item(item, status.status);
  }
  for (std::wstring const& line : report.hint_lines()) {
    Utilities::log_at(LogLevel::Warning, line);
    add_note(LogLevel::Warning, line);
  }
  // Not logged: each kind is logged where it is met, a file whose target is newer only once.
  if (left_out.count > 0)
    add_note(LogLevel::Warning,
             translate_n("left_out_note", left_out.count, {left_out.listed.front().text()}));
  done_ += report.done;
  LastRun run = last_run_of(item, report, error_lines);
  run.left_out = left_out.count;
  if (left_out.count > 0) run.first_left_out = left_out.listed.front().text();
  // The pass's summary counts the errors its status shows.
  done_.errors += run.errors;
  Config::instance()->record_last_run(item.name, run);
  if (!abort_.load()) {
    auto const volumes = root_volumes_.find(item.name);
    passes_recorded_[item.name] = item_status::record(
        item, run, item_status::current_time(),
        volumes == root_volumes_.end() ? item_status::RootVolumes{} : volumes->second, status);
  }
  std::uint64_t const files = file_count_ - files_before;
  std::wstring const proof_folder = Config::instance()->settings.get().BackupProofPath;
  if (item.flags.backupProof && !proof_folder.empty() &&
      (files > 0 || report.copied_bytes > 0 || !report.errors.empty() || report.shortage_count > 0))
    write_copy_log(Utilities::to_path(proof_folder), item, static_cast<unsigned long>(files),
                   report);
}

// A preview tells what the pass would report, a refusal of the whole pass included, and records
// nothing of it.
void Synchronize::preview_sync_item(SyncItem const& item) {
  SyncReport report;
  {
    SyncReportGuard guard(&report);
    run_sync_item(item, item_status::recorded(item));
  }
  for (std::wstring const& line : report.hint_lines()) add_note(LogLevel::Warning, line);
  // An unreachable side is told as such.
  auto const reach = reachable_.find(item.name);
  if (reach != reachable_.end() && !reach->second) return;
  for (std::wstring const& line : report.errors) {
    std::string const text = Utilities::util::wstring_to_string(line);
    bool const noted = std::any_of(notes_.begin(), notes_.end(), [&](auto const& note) {
      return note.level >= LogLevel::Error && note.text == text;
    });
    if (!noted) add_note(LogLevel::Error, line);
  }
}

LastRun Synchronize::last_run_of(SyncItem const& item, SyncReport const& report,
                                 Utilities::ErrorLinesCounted const& error_lines) const {
  LastRun run;
  auto const reach = reachable_.find(item.name);
  run.reachable = reach == reachable_.end() || reach->second;
  // A failure writes an Error line, a report line or, mostly, both; a line of the one without
  // the other is an error all the same.
  run.errors = std::max<std::uint64_t>(report.errors.size(), error_lines.count());
  if (!report.errors.empty()) {
    run.first_error = report.errors.front();
  } else if (error_lines.count() > 0) {
    run.first_error = Utilities::util::string_to_wstring(error_lines.first());
  } else if (!run.reachable) {
    auto const why = unreachable_reason_.find(item.name);
    if (why != unreachable_reason_.end()) run.first_error = why->second;
  }
  auto const entries = state_entries_.find(item.name);
  if (entries != state_entries_.end()) run.known_files = entries->second;
  return run;
}

void Synchronize::run_sync_item(SyncItem const& item,
                                std::optional<item_status::ItemStatus> const& recorded) {
  guard_failures(
      [&] {
        std::wstring const source = side_text(item.source());
        std::wstring const target = side_text(item.target());
        // Not cached: a drive taken out shows at the next pass, whatever the cache says.
        root_volume::Check const volumes = root_volume::check(item, recorded);
        root_volumes_.erase(item.name);
        bool const paths = check_path_(source, target);
        if (!paths || !volumes.refusal.empty()) {
          report_unreachable(item, volumes.refusal);
          return;
        }
        reachable_[item.name] = true;
        root_volumes_[item.name] = volumes.now;
        // Whoever asks meanwhile learns that the sides are reached again, not the old verdict.
        if (SyncType const kind = type_.load();
            kind != SyncType::Count && kind != SyncType::Preview)
          item_status::mark_pass_started(item, recorded, item_status::current_time());
        if (auto const refusal = target_encryption::refusal(item)) {
          log_and_report_error(ErrorLine{*refusal, item.name}, *refusal + L" " + item.name);
          return;
        }
        SyncType const type = type_.load();
        if (type == SyncType::Count || !write_protected(item)) {
          run_reachable_item(item);
          // A drive is remembered only when the pass reached it from start to end: one that went
          // or was swapped meanwhile leaves the bare folder's or the other drive's file system.
          item_status::RootVolumes const after = root_volume::now(item);
          if (after.source != volumes.now.source || after.target != volumes.now.target)
            root_volumes_.erase(item.name);
          // A drive that went while the pass ran: the pass did not reach that side.
          if (SyncReport const* report = current_report(); report && report->unmounted_count > 0) {
            root_volumes_.erase(item.name);
            report_unreachable(item, Utilities::FilesystemUtil::make_error_message(
                                         FileInfoResult::drive_not_mounted) +
                                         L": " + report->unmounted_path);
            return;
          }
          prune_generations(item);
        }
        if (type != SyncType::Count && type != SyncType::Preview)
          Config::instance()->refresh_last_sync(item.name);
      },
      [](std::filesystem::filesystem_error const& e) { log_and_report_error(e); },
      [&](std::wstring const& message) {
        Utilities::log_at(LogLevel::Error, translate("sync_item_failed"), item.name);
        log_and_report_error(message);
      },
      [&] {
        log_and_report_error(ErrorLine{translate("sync_item_unknown_error"), item.name},
                             translate("unknown_error"));
      });
}

void Synchronize::run_reachable_item(SyncItem const& item) {
  ItemRunOptions options;
  options.type = type_.load();
  options.mass_deletion_confirmed = mass_deletion_confirmed_;
  options.confirmed_deletions = confirmed_deletions_;
  options.abort = &abort_;
  options.remote_target_dir = [this](std::wstring const& path) { return is_ssh_target_dir(path); };
  ItemRunResult const result = run_item(item, file_count_, options);
  if (result.state_entries) state_entries_[item.name] = *result.state_entries;
}

bool Synchronize::is_ssh_target_dir(std::wstring const& path) {
  auto const now = std::chrono::steady_clock::now();
  auto it = ssh_target_dirs_.find(path);
  if (it != ssh_target_dirs_.end() && now - it->second.when < std::chrono::seconds(60))
    return it->second.is_dir;
  bool const is_dir = RemotePlace(path).folder(path) == Presence::Present;
  ssh_target_dirs_[path] = SshTargetDirCacheEntry{is_dir, now};
  return is_dir;
}

void Synchronize::prune_generations(SyncItem const& item) {
  SyncType const type = type_.load();
  if (type == SyncType::Count || type == SyncType::Preview) return;
  if (!item.flags.fatherSonPrinciple || item.flags.maxGenerations == 0 || abort_.load()) return;
  auto const now = std::chrono::steady_clock::now();
  auto it = pruned_.find(item.name);
  if (it != pruned_.end() && it->second.max_generations == item.flags.maxGenerations &&
      now - it->second.when < std::chrono::hours(1))
    return;
  pruned_[item.name] = GenerationsPruned{item.flags.maxGenerations, now};
  std::shared_ptr<Place const> const target = place_of(item, item.target());
  generations::MadeVersions made(
      made_versions_file_path(sync_state_file_path(sync_state_dir(), item)));
  generations::UsingMadeVersions const in_use(made);
  std::size_t const removed = generations::prune_target(item, target->generation_storage(), abort_);
  if (removed > 0)
    Utilities::log_at(LogLevel::Info,
                      translate("generations_pruned", {std::to_wstring(removed), item.name}));
}

}  // namespace KVO_Core
