/*
 * Probes and caches whether a pair can be reached, with every public call holding one mutex.
 * operator() returns an unexpired cached answer, or probes through both_sides_reachable and stores
 * the result. The probe leaves its refusal reason, refusal text and local-side flag in members,
 * and operator() copies them into the pair's entry. They stay matched to their answer only because
 * the whole call holds the lock.
 */
#include "core/control/CheckPath.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/config/VolumeName.h"
#include "core/run/RemoteFailure.h"
#include "core/sync/sides/RemotePlace.h"
#include "utilities/Logging.h"
#include "utilities/MountedDrives.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {
namespace {

using Utilities::LogLevel;
using Utilities::translation::translate;

// A path counts as present when status names a type for it. A missing path and a failed lookup
// (type none) both give false, and the error code goes no further, so a folder that cannot be
// examined reads as absent.
bool has_status(std::filesystem::path const& p) {
  std::error_code ec;
  auto const st = std::filesystem::status(p, ec);
  return st.type() != std::filesystem::file_type::none &&
         st.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// The doubling is done in unsigned, so it cannot wrap in 16 bits before the cap. For example, 256,
// unchanged and unreachable, gives min(512, 300) = 300; 2048, reachable, gives 3600.
std::uint16_t next_check_interval(std::uint16_t previous, bool unchanged, bool reachable) {
  if (!unchanged) return 2;
  unsigned const cap = reachable ? 3600 : 300;
  return static_cast<std::uint16_t>(std::min<unsigned>(previous * 2u, cap));
}

// Truncating to whole seconds means 1.9 s against an interval of 2 has not expired. A clock
// reading earlier than the probe gives a negative count, which never expires the entry.
bool CheckPath::expired(DriveCheckCacheEntry const& entry, Clock::time_point now) {
  auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - entry.probed_at);
  return elapsed.count() >= entry.interval;
}

bool CheckPath::operator()(std::wstring const& source, std::wstring const& target) {
  std::lock_guard lock(mutex_);
  if (mount_changes_.changed())
    std::erase_if(cache_, [](auto const& entry) { return entry.second.local_side; });
  auto const key = std::make_pair(source, target);
  auto it = cache_.find(key);
  if (it != cache_.end() && !expired(it->second, now_())) {
    Utilities::log_at(LogLevel::Debug, L"CheckPath: cached result for " + source + L"|" + target);
    return it->second.reachable;
  }
  bool const answer = both_sides_reachable(source, target);
  // A first probe starts at 2. A repeat with the same answer doubles the old interval (2, 4, 8,
  // and so on), and a changed answer goes back to 2.
  std::uint16_t const interval =
      it == cache_.end()
          ? std::uint16_t{2}
          : next_check_interval(it->second.interval, it->second.reachable == answer, answer);
  // Stamped after the probe, so a slow probe does not eat into the next interval.
  cache_[key] = DriveCheckCacheEntry{answer, last_refusal_,      interval,
                                     now_(), last_refusal_text_, last_local_side_};
  return answer;
}

int CheckPath::refusal(std::wstring const& source, std::wstring const& target) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(std::make_pair(source, target));
  return it == cache_.end() ? 0 : it->second.refusal;
}

std::wstring CheckPath::refusal_text(std::wstring const& source, std::wstring const& target) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(std::make_pair(source, target));
  return it == cache_.end() ? std::wstring() : it->second.refusal_text;
}

void CheckPath::forget(std::wstring const& source, std::wstring const& target) {
  std::lock_guard lock(mutex_);
  cache_.erase(std::make_pair(source, target));
}

// The target is probed even when the source failed, so both are logged. A remote refusal from the
// target replaces one from the source, and the local-side flag holds when either side is local.
bool CheckPath::both_sides_reachable(std::wstring const& source, std::wstring const& target) {
  last_refusal_ = 0;
  last_refusal_text_.clear();
  last_local_side_ = false;
  bool const source_ok = side_reachable(source, true);
  if (!source_ok) Utilities::log_at(LogLevel::Info, translate("source_dir_not_reachable") + source);
  if (!side_reachable(target, false)) {
    Utilities::log_at(LogLevel::Info, translate("target_dir_not_reachable") + target);
    return false;
  }
  return source_ok;
}

bool CheckPath::side_reachable(std::wstring const& path, bool must_exist) {
  // The account is looked up once for the whole probe.
  RemotePath const remote = parse_remote_path(path);
  if (remote.account) return ssh_path_reachable(remote, must_exist);
  last_local_side_ = true;
  return path_exists(path, must_exist);
}

bool CheckPath::path_exists(std::wstring const& path, bool must_exist) {
  Utilities::log_at(LogLevel::Debug, "CheckPath::path_exists()");
  // Items written in the volume-name form would otherwise never be found.
  std::wstring const plain = without_volume_spec(path);
  std::filesystem::path const p = Utilities::to_path(plain);
  if (must_exist) return has_status(p);
  if (!Utilities::MountedDrives::instance().drive_mounted(p, plain)) return false;
  // Trailing slashes go so that the parent is the real one: "/mnt/x/" would give "/mnt/x" itself,
  // while "/mnt/x" gives "/mnt". A lone "/" is kept.
  std::wstring trimmed = plain;
  while (trimmed.size() > 1 && trimmed.back() == L'/') trimmed.pop_back();
  std::filesystem::path const t = Utilities::to_path(trimmed);
  if (has_status(t)) return true;
  std::error_code ec;
  return std::filesystem::is_directory(t.parent_path(), ec);
}

// Only a RemoteFailure leaves a reason for refusal(). Any other exception is logged and reads as
// unreachable with reason 0.
bool CheckPath::ssh_path_reachable(RemotePath const& remote, bool must_exist) {
  std::wstring const& path = remote.text;
  Utilities::log_at(LogLevel::Debug, L"ssh_path_reachable: " + path);
  try {
    if (RemotePlace::reachable(remote, must_exist)) return true;
    Utilities::log_at(LogLevel::Info, translate("ssh_path_not_exist") + path);
    return false;
  } catch (RemoteFailure const& e) {
    last_refusal_ = static_cast<int>(e.reason);
    last_refusal_text_ = e.reason_text;
    Utilities::log_at(LogLevel::Info, translate("ssh_path_not_reachable") + path + L" - " +
                                          Utilities::util::string_to_wstring(e.what()));
  } catch (std::exception const& e) {
    Utilities::log_at(LogLevel::Info, translate("ssh_path_not_reachable") + path + L" - " +
                                          Utilities::util::string_to_wstring(e.what()));
  } catch (...) {
    Utilities::log_at(LogLevel::Info, translate("ssh_path_not_reachable") + path);
  }
  return false;
}

}  // namespace KVO_Core
