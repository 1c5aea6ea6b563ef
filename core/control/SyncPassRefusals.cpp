// Why an item's pass does not reach or may not write its sides, as the controller reports it:
// a side that cannot be reached (with the failure's reason where one is known) and a side that is
// write-protected.
#include "core/config/VolumeName.h"
#include "core/control/Synchronize.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/PathNames.h"
#include "core/sync/sides/RemotePlace.h"
#include "utilities/FailureReasons.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core {
namespace {

using Utilities::LogLevel;
using Utilities::translation::translate;
using FileInfoResult = Utilities::FilesystemUtil::FileInfoResult;

bool remote(std::unique_ptr<SyncPath> const& side) { return side && side->kind == SyncPath::Ssh; }

bool read_only(SyncItem const& item, std::unique_ptr<SyncPath> const& side) {
  if (!side) return false;
  return place_of(item, side)
      ->read_only(remote(side) ? side->path() : without_volume_spec(side->path()));
}

}  // namespace

void Synchronize::report_unreachable(SyncItem const& item, std::wstring const& drive) {
  auto [it, inserted] = reachable_.try_emplace(item.name, true);
  bool const was_reachable = it->second;
  it->second = false;
  std::wstring const source = side_text(item.source());
  std::wstring const target = side_text(item.target());
  int const reason = drive.empty() ? check_path_.refusal(source, target) : 0;
  std::wstring const reason_text = drive.empty() ? check_path_.refusal_text(source, target) : drive;
  std::wstring text = translate("source_or_target_not_reachable") + source + L" -> " + target;
  if (!reason_text.empty())
    text += L" (" + reason_text + L")";
  else if (reason != 0 && reason != static_cast<int>(FileInfoResult::unknown_error))
    text += L" (" +
            Utilities::FilesystemUtil::make_error_message(static_cast<FileInfoResult>(reason)) +
            L")";
  unreachable_reason_[item.name] = text;
  // A refused login or host key lasts until the person acts: every pass counts it as an error,
  // while the log says it once when it begins.
  bool const needs_person = reason == static_cast<int>(FileInfoResult::authentication_failed) ||
                            reason == static_cast<int>(FileInfoResult::access_token_expired) ||
                            reason == static_cast<int>(FileInfoResult::server_not_trusted);
  // Its own text says what to do, and the status keeps only the start of a line.
  std::wstring const person_line = reason_text.empty() ? text : reason_text;
  bool const warn = item.flags.warnIfUnreachable || needs_person;
  // An item that warns counts the side it cannot reach as an error at every pass, as its first
  // pass does, while the log says it once.
  if (!was_reachable) {
    if (warn) report_sync_error(needs_person ? person_line : text);
    return;
  }
  if (warn) {
    Utilities::log_at(LogLevel::Warning, text);
    report_sync_error(needs_person ? person_line : text);
  } else {
    Utilities::log_at(LogLevel::Info, text);
  }
  if (unreachable_.size() >= 1000) unreachable_.erase(unreachable_.begin());
  unreachable_.push_back(UnreachableItem{item.name, text, warn});
}

bool Synchronize::write_protected(SyncItem const& item) {
  bool const two_way = item.flags.twoWaySync;
  bool const moving = item.flags.delAftercopy && !two_way;
  bool const test_source = two_way || (moving && !remote(item.source()));
  if (read_only(item, item.target())) {
    report_protected("target_read_only", side_text(item.target()));
    return true;
  }
  if (test_source && read_only(item, item.source())) {
    if (two_way) {
      report_protected("source_read_only", side_text(item.source()));
      return true;
    }
    report_protected("source_read_only_not_moved", side_text(item.source()));
  }
  return false;
}

void Synchronize::report_protected(char const* message_id, std::wstring const& path) {
  std::wstring const text = translate(message_id) + path;
  if (type_.load() == SyncType::Preview) {
    add_note(LogLevel::Error, text);
    return;
  }
  log_and_report_error(text);
}

}  // namespace KVO_Core
