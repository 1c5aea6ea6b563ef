/*
 * Reports a pass's link problems and filters link entries during the walk. report_links finds
 * created links that now dangle, then hands each tally kind to report_link_count, which warns once
 * per item and message key until that count comes back zero. report_mode_conflict keeps the same
 * rule for follow mode on a two-way or moving item.
 */
#include "core/sync/links/LinkReports.h"

#include "core/run/RunContext.h"
#include "core/sync/common/RefusalMarks.h"
#include "utilities/Links.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

void report_links(PassContext& pass) {
  // A dry run leaves both the tally and the warning marks as they stand.
  if (pass.dry_run) return;
  LinkTally::Count unresolved;
  for (std::wstring const& path : pass.tally.created)
    if (Utilities::symlink_util::dangling_link(Utilities::to_path(path))) unresolved.add(path);
  report_link_count(pass, pass.tally.not_supported, "links_not_supported_skipped");
  report_link_count(pass, pass.tally.system, "system_links_skipped");
  report_link_count(pass, pass.tally.leave_tree, "links_leave_tree");
  report_link_count(pass, unresolved, "links_unresolved_in_target");
  report_link_count(pass, pass.tally.loop, "links_loop_skipped");
  report_link_count(pass, pass.tally.into_target, "links_into_target_skipped");
  report_link_count(pass, pass.tally.too_deep, "links_too_deep_skipped");
  report_link_count(pass, pass.tally.dangling, "links_dangling_skipped");
  report_link_count(pass, pass.tally.junctions, "junctions_skipped");
  // Emptied after the warnings, so the next pass counts afresh.
  pass.tally = LinkTally();
}

void report_link_count(PassContext const& pass, LinkTally::Count const& count,
                       char const* message_id) {
  std::wstring const key = pass.item.name + L"|" + Utilities::util::string_to_wstring(message_id);
  // A zero count clears the key, so the warning comes again when that kind reappears.
  if (count.count == 0) {
    clear_refused(key);
    return;
  }
  if (!mark_refused(key)) return;
  // Three links with the example a/b give the detail "3 (a/b)".
  std::wstring const detail = std::to_wstring(count.count) + L" (" + count.example + L")";
  Utilities::log_at(LogLevel::Warning, translate(message_id), detail);
  RunContext::note(LogLevel::Warning, translate(message_id) + L" " + detail);
}

void report_mode_conflict(PassContext const& pass) {
  if (pass.dry_run) return;
  bool const conflict = pass.item.flags.symlinks == SymlinkMode::Follow &&
                        (pass.item.flags.twoWaySync || pass.item.flags.delAftercopy);
  std::wstring const key = pass.item.name + L"|symlink_follow_needs_one_way";
  if (!conflict) {
    clear_refused(key);
    return;
  }
  if (!mark_refused(key)) return;
  Utilities::log_at(LogLevel::Warning, translate("symlink_follow_needs_one_way"), pass.item.name);
  RunContext::note(LogLevel::Warning,
                   translate("symlink_follow_needs_one_way") + L" " + pass.item.name);
}

bool link_filtered(PassContext const& pass, std::wstring const& name, std::wstring const& path,
                   Place const& side, bool leads_to_dir) {
  EntryFilter const& filter = pass.filter;
  if (filter.admits(name, leads_to_dir ? EntryKind::Directory : EntryKind::File)) return false;
  // A remote listing does not say where a link leads.
  if (leads_to_dir || !side.remote() || !filter.admits(name, EntryKind::Directory)) return true;
  // A file-kind link on a remote side that the filter would admit as a folder is asked of the
  // side, and it stays out unless it leads to a folder.
  std::optional<EntryInfo> const info = side.entry(path);
  return !info || !info->target_is_dir;
}

bool system_link_skipped(PassContext& pass, std::wstring const& source) {
  // Remote sources are never checked for system links.
  if (pass.source_side().remote()) return false;
  if (!Utilities::symlink_util::system_link(Utilities::to_path(source))) return false;
  pass.tally.system.add(source);
  return true;
}

}  // namespace KVO_Core
