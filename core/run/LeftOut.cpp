#include "core/run/LeftOut.h"

#include "core/run/SyncReport.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace {

void left_out(char const* why_id, std::wstring const& path) {
  if (LeftOut* current = LeftOutGuard::current()) current->add(why_id, path);
}

}  // namespace

std::wstring LeftOutEntry::text() const { return path + L" (" + why + L")"; }

void LeftOut::add(char const* why_id, std::wstring const& path) {
  ++count;
  if (listed.size() < MAX_LISTED)
    listed.push_back({path, Utilities::translation::translate(why_id)});
}

void report_special_file_skipped(std::wstring const& path) {
  report_sync_hint("special_files_skipped", path);
  left_out("left_out_special_file", path);
}

void report_undecodable_name_skipped(std::wstring const& folder) {
  report_sync_hint("undecodable_name_skipped", folder);
  left_out("left_out_undecodable_name", folder);
}

void report_target_newer(std::wstring const& path) { left_out("left_out_target_newer", path); }

void report_name_held_on_target(std::wstring const& path) {
  left_out("left_out_name_held_on_target", path);
}

void report_listing_entry_skipped(std::wstring const& path) {
  left_out("left_out_unusable_name", path);
}

}  // namespace KVO_Core
