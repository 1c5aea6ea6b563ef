// The one way the engine and the remote operations tell a failure: its Error line, then its
// report line. A reason
// decides whether the run is given up (a place that cannot be used) or only the file fails;
// without one only the file or the item fails. The report-only functions of SyncReport.h are
// for failures logged otherwise or not at all.
#pragma once

#include <filesystem>
#include <string>
#include <tuple>
#include <type_traits>

#include "core/run/SyncReport.h"
#include "utilities/FailureReasons.h"
#include "utilities/Logging.h"

namespace KVO_Core {

void log_and_report_error(std::wstring const& text,
                          Utilities::FilesystemUtil::FileInfoResult reason);
void log_and_report_error(std::wstring const& text);
// Its Error line holds the exception's paths and code; its report line is its text.
void log_and_report_error(std::filesystem::filesystem_error const& e);

// An Error line that reads otherwise than its report line: the parts are joined as
// Utilities::log_at joins them.
template <typename... Parts>
struct ErrorLine {
  explicit ErrorLine(Parts const&... parts) : parts(parts...) {}
  std::tuple<Parts...> parts;
};
template <typename... Parts>
ErrorLine(Parts const&...) -> ErrorLine<std::decay_t<Parts const>...>;

template <typename... Parts>
void log_and_report_error(ErrorLine<Parts...> const& line, std::wstring const& report_line) {
  std::apply([](auto const&... parts) { Utilities::log_error(parts...); }, line.parts);
  report_sync_error(report_line);
}

template <typename... Parts>
void log_and_report_error(ErrorLine<Parts...> const& line, std::wstring const& report_line,
                          Utilities::FilesystemUtil::FileInfoResult reason) {
  std::apply([](auto const&... parts) { Utilities::log_error(parts...); }, line.parts);
  report_sync_refusal(report_line, reason);
}

}  // namespace KVO_Core
