#include "core/sync/state/DeferredDeletion.h"

#include "utilities/FileTime.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::translation::translate;

void defer_deletion(SyncState& state, PendingDeletion deletion,
                    std::filesystem::file_time_type classified) {
  state.deletion_times[deletion.key] = classified;
  state.defer(std::move(deletion));
}

bool deletion_due(SyncState const& state, PendingDeletion const& deletion, Place const& side) {
  if (deletion.link) return true;
  auto const classified = state.deletion_times.find(deletion.key);
  std::wstring const& path = deletion.target_side ? deletion.target : deletion.source;
  ObservedFile now;
  std::wstring ignored;
  Standing const standing = side.observe(path, now, ignored);
  // A drive gone out since: the look reported it, and the pair waits for the next pass.
  if (standing == Standing::Unavailable) return false;
  if (standing == Standing::Present &&
      (now.size != deletion.size || classified == state.deletion_times.end() ||
       !Utilities::file_time::equal(now.mtime, classified->second))) {
    Utilities::log_at(LogLevel::Info, translate("deletion_skipped_changed"), path);
    return false;
  }
  return true;
}

bool mass_deletion(std::uint64_t pending, std::uint64_t total) {
  // Both products in unsigned 64 bits; exactly half is not a mass deletion.
  return pending > 9 && pending * 100 > total * 50;
}

}  // namespace KVO_Core
