/*
 * Wraps one per-entry job so that an exception it throws ends as a logged and reported error
 * naming the entry's source and target. File-system exceptions go through report_failure, which
 * prefers the path the exception names, and any other exception becomes an unknown-error line.
 */
#include "core/sync/sides/GuardedEntry.h"

#include "core/run/Refusals.h"
#include "core/sync/common/FailureGuard.h"
#include "core/sync/sides/Place.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::translation::translate;

bool guarded_entry(std::wstring const& source, std::wstring const& target,
                   std::function<void()> const& job) {
  // A listing that failed was reported by the listing itself.
  return guard_failures<ListingFailed>(
      job, [&](std::filesystem::filesystem_error const& e) { report_failure(source, e); },
      [&](std::wstring const& message) {
        // The Error line holds the pair and the message, while the report line puts the source
        // path before the message.
        log_and_report_error(ErrorLine{source, target, message}, source + L": " + message);
      },
      [&] {
        log_and_report_error(
            ErrorLine{source, target, std::wstring(L" - ") + translate("unknown_error")},
            translate("unknown_error_for") + source);
      });
}

void report_failure(std::wstring const& path, std::filesystem::filesystem_error const& e) {
  // The exception's own first path is preferred because it names the entry that actually failed;
  // the given path is used only when that path is empty.
  std::wstring const text = Utilities::FilesystemUtil::failure_text(e.code()) + L": " +
                            (e.path1().empty() ? path : Utilities::from_path(e.path1()));
  log_and_report_error(text, Utilities::FilesystemUtil::reason_for_failure(e.code()));
}

}  // namespace KVO_Core
