/*
 * Fills a CopyFailure from a failed stream operation's error code, and builds the engine's
 * exception with the wide text kept beside its UTF-8 what().
 */
#include "core/sync/sides/CopyFailure.h"

#include "utilities/Util.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

SyncException::SyncException(std::wstring const& text)
    : std::runtime_error(Utilities::util::wstring_to_string(text)), text(text) {}

void read_failed(std::wstring const& path, CopyFailure& record, std::error_code const& error) {
  record.reason = fsu::reason_for_failure(error);
  record.message = fsu::failure_text(error) + L": " + path;
}

// This differs from read_failed only in how the error maps to a reason; the message is built the
// same way.
void write_failed(std::wstring const& path, CopyFailure& record, std::error_code const& error) {
  record.reason = fsu::reason_for_write_failure(error);
  record.message = fsu::failure_text(error) + L": " + path;
}

}  // namespace KVO_Core
