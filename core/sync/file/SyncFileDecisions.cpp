// What the pair's job decides from the comparison: the checks that leave a pair alone or only
// restamp it, and the decision table with the test of a completed move.
#include "core/crypto/Age.h"
#include "core/crypto/TargetEncryption.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/decide/Decision.h"
#include "core/sync/file/PairRecords.h"
#include "core/sync/file/SyncFile.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;
using Result = FileDifference::Result;

// The move test runs only when needs_move_check asks for it, since with content comparison it may
// read both files to the end; otherwise move_completed keeps its default in the inputs.
std::optional<PlannedAction> SyncFile::decide(FileDifference const& d) const {
  DecisionInputs in;
  in.result = d.result;
  in.flags = item.flags;
  in.moves = moves;
  in.completes_moves = completes_moves();
  in.remembered = d.base != nullptr;
  in.target_newer = d.newer(d.dest_mtime, d.source_mtime);
  if (needs_move_check(in)) in.move_completed = move_completed(d);
  return decide_action(in);
}

// Without a content test, a move counts as done when the target has the expected size and neither
// modification time is newer than the other. With an encrypted target, holds must both decide and
// find the contents equal.
bool SyncFile::move_completed(FileDifference const& d) const {
  if (!by_content()) {
    // For an encrypted target the expected size is the age-encrypted size of the source, not the
    // source size itself.
    std::uint64_t const expected =
        item.flags.encryptTarget ? age::encrypted_size(d.source_size) : d.source_size;
    return d.dest_size == expected && !d.newer(d.source_mtime, d.dest_mtime) &&
           !d.newer(d.dest_mtime, d.source_mtime);
  }
  if (item.flags.encryptTarget) {
    auto const [equal, decided] =
        target_encryption::holds(Utilities::to_path(d.dest), Utilities::to_path(d.source));
    return equal && decided;
  }
  // An Equal with the content test has already read both files to the end.
  if (d.items.content()) return true;
  return Utilities::FilesystemUtil::files_equal(d.source, d.dest);
}

bool SyncFile::by_content() const {
  return source_side().compares_content() && target_side().compares_content();
}

// Returns true after logging for either not-readable result, so the caller leaves the pair alone;
// any other result returns false.
bool SyncFile::not_readable(FileDifference const& d) const {
  if (d.result != Result::SourceNotReadable && d.result != Result::DestNotReadable) return false;
  // Another client may have put a folder where the file was: neither is copied over the other,
  // and the line names both, so that one can be renamed.
  bool const at_source = d.result == Result::SourceNotReadable;
  // The entry is looked up on the side that could not be read.
  std::optional<EntryInfo> const found =
      (at_source ? source_side() : target_side()).entry(at_source ? d.source : d.dest);
  // A folder, or a link to a folder, gets the conflict line naming both paths; any other cause
  // logs the difference's own error text.
  if (found && (found->is_dir || (found->is_link && found->target_is_dir)))
    log_and_report_error(translate("file_meets_folder") + L" " + d.source + L" <-> " + d.dest,
                         Utilities::FilesystemUtil::file_conflict);
  else
    log_and_report_error(d.error_text);
  return true;
}

bool SyncFile::too_large(FileDifference const& d, std::wstring const& source) const {
  std::uint64_t const limit = item.flags.maxFileMB;
  // A limit of zero means no limit.
  if (limit == 0) return false;
  // The source size is used unless it is zero, in which case the target's size decides.
  std::uint64_t const size = d.source_size != 0 ? d.source_size : d.dest_size;
  // The limit is in MiB: with a limit of 10, a file of 10485760 bytes is kept and one of 10485761
  // bytes is left out.
  if (size <= (limit << 20)) return false;
  Utilities::log_at(LogLevel::Debug, L"left out, larger than the item's limit: " + source);
  return true;
}

bool SyncFile::only_time_differs(FileDifference const& d, std::wstring const& source,
                                 std::wstring const& target) const {
  if (!by_content() || d.source_size != d.dest_size) return false;
  // A changed target always qualifies, but a changed source only when a remembered base exists.
  if (d.result != Result::DestModified && !(d.result == Result::SourceModified && d.base))
    return false;
  return Utilities::FilesystemUtil::files_equal(source, target);
}

bool SyncFile::restamped(FileDifference const& d, std::wstring const& source,
                         std::wstring const& target) {
  // Returns true whenever only the time differs, also in a dry run or when the time write is
  // refused, so the caller neither copies nor records the pair further.
  if (!only_time_differs(d, source, target)) return false;
  if (pass.dry_run) return true;
  // A changed target gets the source's time; a changed source gets the target's time.
  bool const target_newer_side = d.result == Result::DestModified;
  std::wstring const& path = target_newer_side ? target : source;
  auto const time = target_newer_side ? d.source_mtime : d.dest_mtime;
  if (transfer.time_refused(path, Utilities::FilesystemUtil::write_time_refusal(path, time)))
    return true;
  Utilities::log_at(LogLevel::Info, translate("file_time_adjusted") + path);
  record_pair(pass, transfer, key, source, target);
  return true;
}

}  // namespace KVO_Core
