#include "core/run/SyncReport.h"

#include "core/run/RunContext.h"
#include "utilities/Translation.h"

namespace KVO_Core {

namespace {

constexpr std::size_t MAX_LINES = 100;

using Utilities::translation::translate;

}  // namespace

FilesDone& FilesDone::operator+=(FilesDone const& other) {
  copied += other.copied;
  deleted += other.deleted;
  renamed += other.renamed;
  conflicts += other.conflicts;
  errors += other.errors;
  return *this;
}

void SyncReport::error(std::wstring const& line) {
  if (errors.size() < MAX_LINES)
    errors.push_back(line);
  else if (errors.size() == MAX_LINES)
    errors.push_back(translate("error_list_capped"));
}

void SyncReport::abandon(std::wstring const& text) {
  if (abandoned) return;
  abandoned = true;
  if (errors.size() < MAX_LINES) abandoned_line = errors.size();
  error(text + L" " + translate("remaining_files_skipped"));
}

void SyncReport::shortage(std::wstring const& path, std::uint64_t needed,
                          std::optional<std::uint64_t> free,
                          Utilities::FilesystemUtil::FileInfoResult reason) {
  if (shortage_count == 0) {
    shortage_reason = Utilities::FilesystemUtil::make_error_message(reason) + L": ";
    shortage_count = 1;
    shortage_bytes = needed;
    shortage_path = path;
    if (errors.size() < MAX_LINES) shortage_line = errors.size();
    error(shortage_reason + path + L" (" +
          (free ? translate("disk_full_needs", {size_text(needed), size_text(*free)})
                : translate("disk_full_needs_only", {size_text(needed)})) +
          L")");
    return;
  }
  ++shortage_count;
  shortage_bytes += needed;
  if (shortage_line)
    errors[*shortage_line] =
        shortage_reason + translate("disk_full_files", {std::to_wstring(shortage_count),
                                                        size_text(shortage_bytes), shortage_path});
}

void SyncReport::hint(char const* message_id, std::wstring const& example) {
  Hint& entry = hints[message_id];
  if (entry.count++ == 0) entry.example = example;
}

void SyncReport::unmounted(std::wstring const& path) {
  if (unmounted_count++ == 0) unmounted_path = path;
}

std::vector<std::wstring> SyncReport::hint_lines() const {
  std::vector<std::wstring> lines;
  for (auto const& [id, entry] : hints)
    lines.push_back(translate(id.c_str()) + L" " + std::to_wstring(entry.count) + L" (" +
                    entry.example + L")");
  return lines;
}

void SyncReport::take(SyncReport const& other) {
  for (std::size_t i = 0; i < other.errors.size(); ++i) {
    if (other.abandoned_line == i) {
      if (abandoned) continue;
      abandoned = true;
      if (errors.size() < MAX_LINES) abandoned_line = errors.size();
    } else if (other.shortage_line == i && shortage_count > 0) {
      // The one more shortage that rewrites the line counts the last of the other's.
      shortage_count += other.shortage_count - 1;
      shortage(shortage_path, other.shortage_bytes, std::nullopt, {});
      continue;
    } else if (other.shortage_line == i) {
      shortage_count = other.shortage_count;
      shortage_bytes = other.shortage_bytes;
      shortage_path = other.shortage_path;
      shortage_reason = other.shortage_reason;
      if (errors.size() < MAX_LINES) shortage_line = errors.size();
    }
    error(other.errors[i]);
  }
  // A run given up by the other thread after its lines were capped.
  if (other.abandoned && !abandoned) abandoned = true;
  for (auto const& [id, entry] : other.hints) {
    Hint& mine = hints[id];
    if (mine.count == 0) mine.example = entry.example;
    mine.count += entry.count;
  }
  if (unmounted_count == 0) unmounted_path = other.unmounted_path;
  unmounted_count += other.unmounted_count;
  copied_bytes += other.copied_bytes;
  done += other.done;
}

FailureReach reach_of(Utilities::FilesystemUtil::FileInfoResult reason) {
  using Result = Utilities::FilesystemUtil::FileInfoResult;
  switch (reason) {
    case Result::disk_full:
    case Result::remote_storage_full:
      return FailureReach::Space;
    case Result::filesystem_read_only:
    case Result::server_connect_failed:
    case Result::network_unavailable:
    case Result::connection_timeout:
    case Result::server_unavailable:
    case Result::authentication_failed:
    case Result::access_token_expired:
    case Result::server_not_trusted:
      return FailureReach::Place;
    case Result::links_not_supported:
    case Result::unsupported_operation:
      return FailureReach::Capability;
    default:
      return FailureReach::FileOnly;
  }
}

std::wstring megabytes(std::uint64_t bytes) {
  // Integer rounding keeps the decimal point independent of the locale.
  std::uint64_t const tenths = bytes / 100000 + (bytes % 100000 >= 50000 ? 1 : 0);
  return std::to_wstring(tenths / 10) + L"." + std::to_wstring(tenths % 10) + L" MB";
}

std::wstring size_text(std::uint64_t bytes) {
  if (bytes >= 1000000) return megabytes(bytes);
  if (bytes < 1000) return std::to_wstring(bytes) + L" B";
  std::uint64_t const tenths = bytes / 100 + (bytes % 100 >= 50 ? 1 : 0);
  return std::to_wstring(tenths / 10) + L"." + std::to_wstring(tenths % 10) + L" kB";
}

SyncReport* current_report() { return SyncReportGuard::current(); }

void report_sync_error(std::wstring const& line) {
  if (SyncReport* current = current_report()) current->error(line);
}

void report_sync_refusal(std::wstring const& text,
                         Utilities::FilesystemUtil::FileInfoResult reason) {
  SyncReport* current = current_report();
  if (!current) return;
  if (reach_of(reason) == FailureReach::Place)
    current->abandon(text);
  else
    current->error(text);
}

void report_sync_shortage(std::wstring const& path, std::uint64_t needed,
                          std::optional<std::uint64_t> free,
                          Utilities::FilesystemUtil::FileInfoResult reason) {
  if (SyncReport* current = current_report()) current->shortage(path, needed, free, reason);
}

void report_sync_hint(char const* message_id, std::wstring const& example) {
  if (SyncReport* current = current_report()) current->hint(message_id, example);
}

void report_sync_unmounted(std::wstring const& path) {
  if (SyncReport* current = current_report()) current->unmounted(path);
}

void report_sync_volume(std::uint64_t bytes) {
  if (SyncReport* current = current_report()) current->copied_bytes += bytes;
  RunContext::report_handled(0, bytes);
}

void report_sync_copied() {
  if (SyncReport* current = current_report()) ++current->done.copied;
  RunContext::report_handled(1, 0);
}

void report_sync_deleted() {
  if (SyncReport* current = current_report()) ++current->done.deleted;
  RunContext::report_handled(1, 0);
}

void report_sync_renamed() {
  if (SyncReport* current = current_report()) ++current->done.renamed;
  RunContext::report_handled(1, 0);
}

void report_sync_conflict() {
  if (SyncReport* current = current_report()) ++current->done.conflicts;
}

bool sync_abandoned() {
  SyncReport const* current = current_report();
  return current && current->abandoned;
}

}  // namespace KVO_Core
