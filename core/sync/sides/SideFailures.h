// The texts and reports of a failed operation on a side.
#pragma once

#include <string>

#include "core/sync/sides/Place.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core {

// " (" + the reason's text + ")"; empty for the generic remote file_info_write_error.
std::wstring known_reason(Utilities::FilesystemUtil::FileInfoResult reason);
// The same with the failure's own text of its reason where it has one.
std::wstring known_reason(PlaceFailure const& failure);
// The report line of a failed operation on a side: the message, the path and its known reason.
std::wstring side_failure_text(char const* message_id, PlaceFailure const& failure);
// Logs the Error line and the report line of a failed side operation: the message id's text,
// the path and the reason's text (none for the generic remote write reason).
void report_side_failure(char const* message_id, PlaceFailure const& failure);
// Reports a refused login or permission as such, naming the account, and returns true; false
// (nothing reported) for any other failure.
bool report_refused_login(PlaceFailure const& failure);

}  // namespace KVO_Core
