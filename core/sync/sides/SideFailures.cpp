/*
 * Builds the text of a failed side operation from a translated message, the failed path and a
 * reason in parentheses. That text is reported as an error or, for a refused login or permission,
 * as a sync refusal naming the account. A failure's own reason text takes precedence over the
 * generic message for its code.
 */
#include "core/sync/sides/SideFailures.h"

#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;

std::wstring known_reason(FileInfoResult reason) {
  // The generic write error tells the reader nothing, so the text then ends at the path.
  if (reason == FileInfoResult::file_info_write_error) return {};
  return L" (" + Utilities::FilesystemUtil::make_error_message(reason) + L")";
}

std::wstring known_reason(PlaceFailure const& failure) {
  if (failure.reason_text.empty()) return known_reason(failure.reason);
  return L" (" + failure.reason_text + L")";
}

std::wstring side_failure_text(char const* message_id, PlaceFailure const& failure) {
  return translate(message_id) + failure.path + known_reason(failure);
}

void report_side_failure(char const* message_id, PlaceFailure const& failure) {
  log_and_report_error(side_failure_text(message_id, failure), failure.reason);
}

bool report_refused_login(PlaceFailure const& failure) {
  char const* id = nullptr;
  if (failure.reason == FileInfoResult::authentication_failed ||
      failure.reason == FileInfoResult::access_token_expired)
    id = "ssh_login_refused_for";
  else if (failure.reason == FileInfoResult::permission_denied)
    id = "ssh_permission_refused_for";
  if (!id) return false;
  // The account is the text before the first colon: "box:/a/b" gives "box". With no colon, find
  // returns npos and the whole path is taken.
  std::wstring const account = failure.path.substr(0, failure.path.find(L':'));
  report_sync_refusal(translate(id, {account}) + failure.path + known_reason(failure),
                      failure.reason);
  return true;
}

}  // namespace KVO_Core
