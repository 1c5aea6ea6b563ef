/*
 * Decides which names a walk passes over: staging names, which on a local side may also drop a
 * lost staging file from the current staging record, and names whose raw bytes are not valid
 * UTF-8, which are logged and reported for their directory.
 */
#include "core/sync/common/EntryNames.h"

#include "core/run/LeftOut.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/StagingRecord.h"
#include "utilities/Util.h"

namespace KVO_Core {

bool staging_entry(std::wstring const& name) { return Utilities::staging::staging_name(name); }

bool staging_entry(std::wstring const& name, std::wstring const& path, bool local) {
  if (!staging_entry(name)) return false;
  // The remove_if_lost check runs only for a local side while a staging record is current; the
  // name counts as a staging entry either way.
  if (Utilities::staging::Record* record = Utilities::staging::current(); record && local)
    record->remove_if_lost(Utilities::to_path(path));
  return true;
}

void report_undecodable(std::wstring const& directory) {
  Utilities::log_at(Utilities::LogLevel::Debug,
                    std::wstring(L"skipped, name is not UTF-8, in: ") + directory);
  report_undecodable_name_skipped(directory);
}

bool skip_undecodable(std::string const& name, std::wstring const& directory) {
  if (Utilities::util::valid_utf8(name)) return false;
  report_undecodable(directory);
  return true;
}

}  // namespace KVO_Core
