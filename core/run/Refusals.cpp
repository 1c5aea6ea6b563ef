#include "core/run/Refusals.h"

#include "utilities/Util.h"

namespace KVO_Core {

void log_and_report_error(std::wstring const& text,
                          Utilities::FilesystemUtil::FileInfoResult reason) {
  Utilities::log_error(text);
  report_sync_refusal(text, reason);
}

void log_and_report_error(std::wstring const& text) {
  Utilities::log_error(text);
  report_sync_error(text);
}

void log_and_report_error(std::filesystem::filesystem_error const& e) {
  Utilities::FilesystemUtil::handle_last_error(e);
  report_sync_error(Utilities::util::string_to_wstring(e.what()));
}

}  // namespace KVO_Core
