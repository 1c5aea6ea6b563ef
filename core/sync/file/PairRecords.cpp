#include "core/sync/file/PairRecords.h"

#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/sides/SideFolders.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

void guarded_pair(std::wstring const& source_text, std::wstring const& target_text,
                  std::function<void()> const& job) {
  try {
    job();
  } catch (std::exception const& e) {
    std::wstring const message = Utilities::util::string_to_wstring(e.what());
    log_and_report_error(ErrorLine{translate("copying_label"), source_text, target_text, message},
                         message);
  } catch (...) {
    log_and_report_error(ErrorLine{translate("copying_label"), source_text, target_text,
                                   L" - " + translate("unknown_error")},
                         translate("unknown_error_for") + source_text);
  }
}

bool tell_copied(PassContext& pass, std::wstring const& from, std::wstring const& to,
                 std::uint64_t bytes, bool to_source, bool moves) {
  Utilities::log_at(LogLevel::Info,
                    translate(to_source ? "copied_target_to_source" : "copied_source_to_target"),
                    from, translate("to_label"), to);
  ++pass.count;
  report_sync_copied();
  report_sync_volume(bytes);
  if (moves && !to_source) deleted(from, pass.source_side(), "source_delete_failed");
  return true;
}

void update_state(PassContext& pass, FileTransfer& transfer, PlannedAction action,
                  std::wstring const& key, std::wstring const& source, std::wstring const& target) {
  if (action == PlannedAction::MoveToTarget || action == PlannedAction::DeleteTarget ||
      action == PlannedAction::DeleteSource) {
    if (pass.state) pass.state->forget(key);
    if (pass.sent) pass.sent->forget(key);
    return;
  }
  if (pass.state || pass.sent) record_pair(pass, transfer, key, source, target);
}

void record_pair(PassContext& pass, FileTransfer& transfer, std::wstring const& pair_key,
                 std::wstring const& source, std::wstring const& target) {
  auto const copied = transfer.take_copied_source();
  auto const written = transfer.take_copied_target();
  auto const now = [&](std::wstring const& path, Place const& side) {
    if (copied && copied->first == path) return std::optional(copied->second);
    if (written && written->first == path) return std::optional(written->second);
    return side.observe(path);
  };
  std::optional<ObservedFile> const source_now = now(source, pass.source_side());
  std::optional<ObservedFile> const target_now = now(target, pass.target_side());
  if (!source_now || !target_now) return;
  // While the target still shows how this copy left it, the source's own size and time tell
  // whether the pair is due again, also for a source dated before the copy.
  if (pass.sent)
    pass.sent->remember(pair_key, SentFile{source_now->size, source_now->mtime, target_now->size,
                                           target_now->mtime});
  if (!pass.state) return;
  // A time that could not be set is recorded as it stands on disk, so the next pass sees no
  // change there.
  pass.state->record(
      pair_key, FileState{source_now->size, source_now->mtime, target_now->mtime, std::nullopt});
}

void publish_copy(PassContext& pass, HandedCopy& copy) {
  guarded_pair(copy.source_text, copy.target_text, [&] {
    if (copy.transfer.publish_apart(copy.from, copy.to, copy.staged, copy.generation) &&
        tell_copied(pass, copy.from, copy.to, copy.bytes, copy.to_source, copy.moves))
      update_state(pass, copy.transfer, copy.action, copy.key, copy.source, copy.target);
  });
  // A staging file that was not placed goes now, not when the pipeline lets go of the copy.
  copy.staged = StagedFile();
}

}  // namespace KVO_Core
