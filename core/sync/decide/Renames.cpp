#include "core/sync/decide/Renames.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/crypto/TargetEncryption.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;
using Result = FileDifference::Result;
using FileTime = std::filesystem::file_time_type;

namespace {

#ifdef PELLI_TEST_ENDPOINTS
std::atomic<std::uint64_t> candidates_looked_at{0};
#endif

bool within(FileDifference const& d, std::filesystem::file_time_type a,
            std::filesystem::file_time_type b) {
  return !d.newer(a, b) && !d.newer(b, a);
}

// The times within the tolerance of `time`, as [earliest, latest]. Found through `newer` itself,
// whose rule (whole seconds for a remote side) may widen the window, by halving: the ends lie
// within two seconds beyond the tolerance.
std::pair<FileTime, FileTime> times_within(FileDifference const& d, FileTime time) {
  using Ticks = __int128;
  Ticks const margin = std::chrono::duration_cast<FileTime::duration>(
                           std::chrono::seconds(d.items.timeToleranceSeconds + 2))
                           .count();
  Ticks const now = time.time_since_epoch().count();
  auto const at = [](Ticks ticks) {
    ticks = std::clamp<Ticks>(ticks, FileTime::min().time_since_epoch().count(),
                              FileTime::max().time_since_epoch().count());
    return FileTime(FileTime::duration(static_cast<FileTime::rep>(ticks)));
  };
  // Halves [outside, inside] keeping `outside` beyond the window (or at the clock's end) and
  // `inside` within it; gives the last time within.
  auto const edge = [&](Ticks outside, Ticks inside, auto beyond) {
    if (!beyond(at(outside))) return at(outside);
    while ((outside > inside ? outside - inside : inside - outside) > 1) {
      Ticks const middle = inside + (outside - inside) / 2;
      (beyond(at(middle)) ? outside : inside) = middle;
    }
    return at(inside);
  };
  return {edge(now - margin, now, [&](FileTime t) { return d.newer(time, t); }),
          edge(now + margin, now, [&](FileTime t) { return d.newer(t, time); })};
}

}  // namespace

bool may_be_renamed(SyncState const& state, PlannedAction action, FileDifference const& d,
                    std::wstring const& key, SyncFlags const& flags) {
  if (state.deletions_only) return false;
  bool const to_target = action == PlannedAction::CopyToTarget;
  if (!to_target && action != PlannedAction::CopyToSource) return false;
  if (state.find(key) != nullptr) return false;
  if (d.result != (to_target ? Result::DestNotExists : Result::SourceNotExits)) return false;
  return !to_target || flags.twoWaySync || flags.syncDeletions;
}

std::optional<std::wstring> only_old_name(SyncState const& state, FileDifference const& d,
                                          std::wstring const& key, bool to_target) {
  std::uint64_t const size = to_target ? d.source_size : d.dest_size;
  auto const time = to_target ? d.source_mtime : d.dest_mtime;
  auto const [earliest, latest] = times_within(d, time);
  std::optional<std::wstring> found;
  // Every entry of the range is within the tolerance, so this stops by the third.
  for (TimedKey const& candidate : state.with_size(size, to_target, earliest, latest)) {
#ifdef PELLI_TEST_ENDPOINTS
    candidates_looked_at.fetch_add(1, std::memory_order_relaxed);
#endif
    if (*candidate.key == key || !within(d, candidate.time, time)) continue;
    if (found) return std::nullopt;  // more than one: no way to tell which was renamed
    found = *candidate.key;
  }
  return found;
}

#ifdef PELLI_TEST_ENDPOINTS
std::uint64_t rename_candidates_looked_at() { return candidates_looked_at.load(); }
#endif

bool old_name_moved_away(SyncState const& state, FileDifference const& d, OldName const& old,
                         bool to_target) {
  FileState const* entry = state.find(old.key);
  if (!entry) return false;
  if (old.renamed_side.observe(old.on_renamed_side)) return false;
  std::optional<ObservedFile> const other = old.other_side.observe(old.on_other_side);
  return other && other->size == entry->size &&
         within(d, other->mtime, to_target ? entry->target_time : entry->source_time);
}

bool same_content(std::wstring const& renamed, std::wstring const& old, bool old_encrypted) {
  if (!old_encrypted) return Utilities::FilesystemUtil::files_equal(renamed, old);
  auto const [equal, decided] =
      target_encryption::holds(Utilities::to_path(old), Utilities::to_path(renamed));
  return decided && equal;
}

bool renamed_on(Place const& side, std::wstring const& from, std::wstring const& to) {
  PlaceFailure failure;
  if (side.rename(from, to, failure) == Renamed::Done) return true;
  // A remote failure was logged where it happened.
  if (!failure.detail.empty())
    Utilities::log_at(LogLevel::Error, translate("rename_failed"), from, to, failure.detail);
  return false;
}

}  // namespace KVO_Core
