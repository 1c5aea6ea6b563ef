#include "core/sync/ItemRun.h"

#include <memory>
#include <stdexcept>

#include "core/cloud/CloudStore.h"
#include "core/config/RootOverlap.h"
#include "core/config/StateLocation.h"
#include "core/config/VolumeName.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/run/TransferLimit.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/decide/SettledPairs.h"
#include "core/sync/decide/SyncPlan.h"
#include "core/sync/file/PairRecords.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/flow/ReadAhead.h"
#include "core/sync/state/SettledPairsFile.h"
#include "core/sync/state/StagingLeftovers.h"
#include "core/sync/state/SyncStateFile.h"
#include "core/sync/state/VolumeSync.h"
#include "core/sync/walk/SyncDir.h"
#include "core/sync/walk/SyncTree.h"
#include "core/versions/MadeVersions.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

bool remote(std::unique_ptr<SyncPath> const& side) { return side && side->kind == SyncPath::Ssh; }

bool missing(std::filesystem::path const& p) {
  std::error_code ec;
  auto const status = std::filesystem::status(p, ec);
  return status.type() == std::filesystem::file_type::none ||
         status.type() == std::filesystem::file_type::not_found;
}

// Writes a changed lasting state when the run ends, also by an exception; for an item without
// one, the file as it was read with the records of sent files changed.
class SyncStateKeeper {
 public:
  SyncStateKeeper(std::filesystem::path file, bool persist)
      : file_(std::move(file)), persist_(persist) {}
  ~SyncStateKeeper() {
    if (!persist_) return;
    if (lasting && state && (state->changed || state->sent.changed)) {
      // Without the new files' data on disk, the state as it was stays: the next pass then
      // compares those pairs afresh instead of trusting what it would remember of them.
      std::wstring failure;
      if (!sync_volumes_of(state->unsynced_folders, failure)) {
        Utilities::log_at(Utilities::LogLevel::Error, failure);
        return;
      }
      write_sync_state(file_, *state);
    } else if (stored && stored->sent.changed) {
      write_sync_state(file_, *stored);
    }
  }
  SyncStateKeeper(SyncStateKeeper const&) = delete;
  SyncStateKeeper& operator=(SyncStateKeeper const&) = delete;

  std::filesystem::path const& file() const { return file_; }
  std::optional<SyncState> state;
  bool lasting = false;
  // The file's state where the engine works without it: only its records of sent files are used,
  // the rest is written back as it was.
  std::optional<SyncState> stored;

 private:
  std::filesystem::path file_;
  bool persist_;
};

// A one-way item remembers how its copies left the target.
bool remembers_sent(SyncItem const& item, PlacePair const& sides, SyncType type) {
  return type != SyncType::Count && !item.flags.twoWaySync && sides.target;
}

// The records of sent files the pass reads and keeps; null for an item that keeps none (an
// earlier setting's records are dropped).
SentFiles* sent_files(SyncStateKeeper& keeper, bool remembers, std::wstring const& source,
                      std::wstring const& target) {
  if (!remembers) {
    if (keeper.state && !keeper.state->sent.empty()) {
      keeper.state->sent.clear();
      keeper.state->sent.changed = true;
    }
    return nullptr;
  }
  if (keeper.lasting) return &keeper.state->sent;
  keeper.stored = read_sync_state(keeper.file(), source, target);
  if (!keeper.stored) keeper.stored.emplace(source, target);
  return &keeper.stored->sent;
}

// Local roots that overlap are refused before anything is read or written.
bool overlapping(SyncItem const& item, bool target_is_dir) {
  if (remote(item.source()) || remote(item.target()) || !item.source() || !item.target())
    return false;
  std::wstring const source = without_volume_spec(item.source()->path());
  std::wstring const target = without_volume_spec(item.target()->path());
  bool overlap = false;
  if (item.type == SyncItemType::File) {
    std::wstring const file =
        target_is_dir ? Utilities::util::with_trailing_char(target, L'/') + entry_name_of(source)
                      : target;
    overlap = source == file || same_file(Utilities::to_path(source), Utilities::to_path(file));
  } else {
    overlap = roots_overlap(Utilities::to_path(source), Utilities::to_path(target));
  }
  if (!overlap) return false;
  log_and_report_error(translate("sync_roots_overlap", {item.name, source, target}));
  return true;
}

// A walk hands its copies on where a worker can make them alone: between two local folders, or
// between a local folder and a remote side, where the side a copy goes to takes several at once
// (which copy goes is the transfer's choice).
bool copies_apart(SyncItem const& item, PlacePair const& sides, bool dry_run,
                  CopyPipeline::Options const& options) {
  if (dry_run || options.workers == 0 || item.type == SyncItemType::File ||
      item.flags.encryptTarget || !sides.source || !sides.target)
    return false;
  bool const remote = sides.source->remote() || sides.target->remote();
  // Each thread paces its own transfers: a rate limit holds only for one at a time.
  if (remote && transfer_limit::bytes_per_second() != 0) return false;
  if (sides.source->remote() && sides.target->remote()) return false;
  return sides.target->copies_at_once() ||
         (item.flags.twoWaySync && sides.source->copies_at_once());
}

bool file_target_is_dir(SyncItem const& item, ItemRunOptions const& options,
                        Place const& target_side) {
  if (!item.target()) return false;
  if (target_side.remote()) {
    std::wstring const path = item.target()->path();
    return options.remote_target_dir ? options.remote_target_dir(path)
                                     : target_side.folder(path) == Presence::Present;
  }
  std::error_code ec;
  return std::filesystem::is_directory(
      Utilities::to_path(without_volume_spec(item.target()->path())), ec);
}

// A type this engine does not know: the item is reported with the types there are, and its state
// is left exactly as it was.
bool runnable(SyncItem const& item) {
  switch (item.type) {
    case SyncItemType::File:
    case SyncItemType::Tree:
    case SyncItemType::Directory:
      return true;
    default:
      break;
  }
  std::wstring types;
  for (NameRow const& row : SYNC_ITEM_TYPE_NAMES)
    types +=
        (types.empty() ? L"\"" : L", \"") + Utilities::util::string_to_wstring(row.key) + L"\"";
  log_and_report_error(translate("sync_item_type_not_runnable", {item.name, types}));
  return false;
}

// Pairs found equal between two local sides are kept between runs, so that the first pass after a
// start does not read every pair again.
bool keeps_settled(SyncItem const& item, PlacePair const& sides) {
  return item.compare_items.content() && !item.flags.encryptTarget && sides.source &&
         sides.target && !sides.source->remote() && !sides.target->remote() && item.source() &&
         item.target();
}

// The item's pairs are those of its kept file for the run: on its devices now, read a folder at
// a time, and none held once the run ends, however it ends.
class SettledRun {
 public:
  SettledRun(SyncItem const& item, std::filesystem::path const& file)
      : item_(item),
        kept_(file, settled_devices(without_volume_spec(item.source()->path()),
                                    without_volume_spec(item.target()->path()))) {
    SettledPairs::instance().begin(item_.name, kept_);
  }
  ~SettledRun() { SettledPairs::instance().forget(item_.name); }
  SettledRun(SettledRun const&) = delete;
  SettledRun& operator=(SettledRun const&) = delete;

  // After a complete pass: the new file replaces the old one where it differs. A pass that
  // could not keep them only leaves the next one to read the pairs again.
  void keep() {
    std::optional<bool> const same = SettledPairs::instance().end(item_.name);
    if (same && *same) return;
    try {
      if (!same) throw std::runtime_error("not all written");
      kept_.finish();
    } catch (std::exception const& e) {
      Utilities::log_at(LogLevel::Debug, L"Settled pairs not kept: ", item_.name, L": ",
                        Utilities::util::string_to_wstring(e.what()));
    }
  }

 private:
  SyncItem const& item_;
  SettledPairsFile kept_;
};

void run_job(PassContext& pass, bool target_is_dir) {
  switch (pass.item.type) {
    case SyncItemType::File:
      SyncFile(pass, pass.item, target_is_dir)();
      return;
    case SyncItemType::Tree: {
      SyncTree walk(pass);
      walk();
      return;
    }
    default: {
      SyncDir level(pass);
      level();
      return;
    }
  }
}

}  // namespace

StateMode state_mode(SyncItem const& item, SyncType type) {
  if (type == SyncType::Count) return StateMode::None;
  if (item.flags.twoWaySync || item.flags.trackMoves) return StateMode::Lasting;
  if (item.flags.syncDeletions) return StateMode::DeletionsOnly;
  return StateMode::None;
}

bool target_vanished(SyncItem const& item) {
  if (!item.target()) return false;
  std::shared_ptr<Place const> const side = place_of(item, item.target());
  if (side->remote()) {
    if (item.type == SyncItemType::File) return false;
    // A server that cannot be asked says nothing about the folder: the state stays.
    return side->folder(item.target()->path()) == Presence::Absent;
  }
  std::wstring tested = without_volume_spec(item.target()->path());
  if (item.type == SyncItemType::File && item.source() &&
      entry_name_of(tested) == entry_name_of(item.source()->path())) {
    std::size_t const last = tested.rfind(L'/');
    tested = last == std::wstring::npos ? std::wstring(L".") : tested.substr(0, last);
  }
  return missing(Utilities::to_path(tested));
}

namespace {

// Reads the item's state for the mode, or starts an empty one; the state of a two-way item whose
// target vanished starts anew with a warning.
void open_state(SyncStateKeeper& keeper, SyncItem const& item, StateMode mode,
                ItemRunOptions const& options, std::wstring const& source,
                std::wstring const& target) {
  keeper.lasting = mode == StateMode::Lasting;
  if (keeper.lasting) {
    keeper.state = read_sync_state(keeper.file(), source, target);
    if (item.flags.twoWaySync && keeper.state && !keeper.state->entries.empty() &&
        target_vanished(item)) {
      std::wstring const text = translate("target_dir_vanished", {item.name, target});
      Utilities::log_at(LogLevel::Warning, text);
      RunContext::note(LogLevel::Warning, text);
      keeper.state.emplace(source, target);
    }
  }
  if (mode != StateMode::None && !keeper.state) {
    keeper.state.emplace(source, target);
    keeper.state->deletions_only = mode == StateMode::DeletionsOnly;
  }
  if (keeper.state && options.mass_deletion_confirmed) {
    keeper.state->mass_deletion_confirmed = true;
    keeper.state->confirmed_deletions = options.confirmed_deletions;
  }
  if (keeper.state) {
    keeper.state->began_empty = keeper.state->entries.empty();
    keeper.state->records_apart = true;
  }
}

// Runs the item's job over the pass with the run's read-ahead and copy pipeline; every copy is
// published before it returns.
void run_pass(PassContext& pass, bool target_is_dir, CopyPipeline::Options const& copy_options) {
  // Outlives the job: its workers end before the pass is judged complete.
  std::optional<ReadAhead> ahead;
  if (reads_ahead(pass.item, pass.sides, !pass.dry_run || planning())) {
    ReadAhead::Options options = ReadAhead::defaults();
    if (SettledPairs::instance().knows(pass.item.name)) options.settled_item = pass.item.name;
    ahead.emplace(std::move(options));
    pass.read_ahead = &*ahead;
  }
  std::optional<CopyPipeline> copies;
  if (copies_apart(pass.item, pass.sides, pass.dry_run, copy_options)) {
    copies.emplace(copy_options, [&pass](HandedCopy& copy) { publish_copy(pass, copy); });
    pass.copies = &*copies;
  }
  run_job(pass, target_is_dir);
  // Every copy is published before the pass is judged complete.
  copies.reset();
  pass.copies = nullptr;
  pass.read_ahead = nullptr;
  ahead.reset();
}

}  // namespace

ItemRunResult run_item(SyncItem const& item, std::uint64_t& file_count,
                       ItemRunOptions const& options) {
  // What a store learnt in the last pass may be stale: another client may have moved folders.
  cloud_store::pass_starts();
  ItemRunResult result;
  StateMode const mode = state_mode(item, options.type);
  bool const persist = options.type == SyncType::Once || options.type == SyncType::Continuous;
  bool const dry_run = options.type == SyncType::Count || options.type == SyncType::Preview;
  PlacePair const sides = sides_of(item);
  bool const target_is_dir =
      item.type == SyncItemType::File && file_target_is_dir(item, options, *sides.target);
  if (overlapping(item, target_is_dir)) return result;

  std::wstring const source = side_text(item.source());
  std::wstring const target = side_text(item.target());
  std::filesystem::path const state_file = options.state_file.empty()
                                               ? sync_state_file_path(sync_state_dir(), item)
                                               : options.state_file;
  SyncStateKeeper keeper(state_file, persist);
  // Staging files and uploads of this pass are noted here first; what an earlier pass that was
  // killed left is cleared before anything new is made.
  Utilities::staging::Record staging_record(Utilities::staging::record_path(state_file));
  Utilities::staging::Using const staging_in_use(staging_record);
  // Only the versions an item made are ever pruned.
  generations::MadeVersions made_versions(made_versions_file_path(state_file));
  generations::UsingMadeVersions const versions_in_use(made_versions);
  if (!dry_run) clear_staging_leftovers(staging_record, staging_roots(item));
  open_state(keeper, item, mode, options, source, target);
  SyncState* const state = keeper.state ? &*keeper.state : nullptr;
  SentFiles* const sent =
      sent_files(keeper, remembers_sent(item, sides, options.type), source, target);

  if (!runnable(item)) return result;
  bool const settles = persist && keeps_settled(item, sides);
  std::filesystem::path const settled_file = settled_pairs_file_path(state_file);
  std::optional<SettledRun> settled;
  if (settles) settled.emplace(item, settled_file);
  // Outlives the pipeline: a copy is published into it.
  PassContext pass(item, file_count, dry_run, state, L"", L"", &sides);
  pass.sent = sent;
  result.ran = true;
  run_pass(pass, target_is_dir, options.copies);

  // A pass that was stopped or given up did not meet every entry: forget nothing then.
  bool const complete =
      !RunContext::stopping() && !sync_abandoned() && !(options.abort && options.abort->load());
  if (state && complete) state->forget_unseen();
  if (sent && complete) sent->forget_unmet();
  if (complete && settled) settled->keep();
  if (complete && !settled) SettledPairs::instance().sweep(item.name);
  if (state && !state->deletions_only) result.state_entries = state->entries.size();
  return result;
}

}  // namespace KVO_Core
