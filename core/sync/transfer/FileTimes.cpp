/*
 * Sets a file's modification time and waits until reading it back gives that time. Every write,
 * read, pause and granularity query goes through a TimeAccess, and system_time_access builds the
 * system's version once. set_last_write_time retries a refused write and, when asked, hands on to
 * wait_for_updated_filetime. That function polls the time and rewrites it after a run of failed
 * reads. FileTransfer::time_refused turns a final refusal into a report and notes the path.
 */
#include "core/sync/transfer/FileTimes.h"

#include <thread>

#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/sync/transfer/FileSystemTraits.h"
#include "core/sync/transfer/FileTransfer.h"
#include "utilities/FileTime.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using Utilities::LogLevel;
using Utilities::util::to_string;

namespace {

// Each failed step is followed by a 100 ms pause. A write is therefore tried at most 10 times
// (about 1 s), and a read is checked at most 101 times (about 10 s). Rewrites fall on checks 11,
// 22 and so on up to 99.
constexpr int SET_ATTEMPTS = 10;
constexpr int READ_CHECKS = 101;
constexpr int CHECKS_BEFORE_RENEWAL = 10;
constexpr std::chrono::milliseconds PAUSE{100};

// Accepts exact equality, or any difference below one step when the step is coarser than a
// nanosecond. With a 2 s step, wanted 10.5 s and read 10 s differ by 0.5 s, so the read passes.
bool reads_back(std::filesystem::file_time_type const& read,
                std::filesystem::file_time_type const& wanted, std::chrono::nanoseconds step) {
  if (Utilities::file_time::equal(read, wanted)) return true;
  if (step <= std::chrono::nanoseconds(1)) return false;
  auto const difference = read > wanted ? read - wanted : wanted - read;
  return difference < step;
}

}  // namespace

TimeAccess const& system_time_access() {
  static TimeAccess const access{
      [](std::filesystem::path const& path, std::filesystem::file_time_type const& time) {
        return fsu::write_time_refusal(Utilities::from_path(path), time);
      },
      [](std::filesystem::path const& path, std::error_code& error) {
        return std::filesystem::last_write_time(path, error);
      },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
      [](std::filesystem::path const& path) { return fs_traits::time_granularity(path); }};
  return access;
}

fsu::FileInfoResult set_last_write_time(std::filesystem::path const& path,
                                        std::filesystem::file_time_type const& time, bool wait,
                                        TimeAccess const& access) {
  std::wstring const name = Utilities::from_path(path);
  Utilities::log_at(LogLevel::Debug, L"set_last_write_time " + name + L" filetime: " +
                                         Utilities::util::string_to_wstring(to_string(time)));
  for (int attempt = 1;; ++attempt) {
    fsu::FileInfoResult const reason = access.write(path, time);
    if (reason == 0) break;
    // A stopping run returns no_failure, so a write that was cut off is never reported as refused.
    if (RunContext::stopping()) return fsu::no_failure;
    Utilities::log_at(LogLevel::Debug, L"set_last_write_time: " + fsu::make_error_message(reason));
    // Read-only and unsupported refusals return at once, since retrying cannot change them. Other
    // refusals are retried, and the tenth one is returned.
    if (reason == fsu::filesystem_read_only || reason == fsu::unsupported_operation) return reason;
    access.pause(PAUSE);
    if (attempt == SET_ATTEMPTS) return reason;
  }
  if (wait) wait_for_updated_filetime(path, time, access);
  return fsu::no_failure;
}

void wait_for_updated_filetime(std::filesystem::path const& path,
                               std::filesystem::file_time_type const& time,
                               TimeAccess const& access) {
  std::wstring const name = Utilities::from_path(path);
  std::wstring const wanted = Utilities::util::string_to_wstring(to_string(time));
  Utilities::log_at(LogLevel::Debug,
                    L"wait_for_updated_filetime " + name + L" filetime: " + wanted);
  std::chrono::nanoseconds const step = access.granularity(path);
  int failed = 0;
  for (int check = 1; check <= READ_CHECKS; ++check) {
    std::error_code error;
    auto const read = access.read(path, error);
    // A read error counts as a mismatch.
    if (!error && reads_back(read, time, step)) {
      Utilities::log_at(LogLevel::Debug, "endof wait_for_updated_filetime");
      return;
    }
    if (RunContext::stopping()) return;
    Utilities::log_at(LogLevel::Debug, L"act write time: " +
                                           Utilities::util::string_to_wstring(to_string(read)) +
                                           L" == " + wanted);
    access.pause(PAUSE);
    Utilities::log_at(LogLevel::Debug, L"2: " + std::to_wstring(error.value()) + L"  " +
                                           std::to_wstring(failed + 1) + L"  " +
                                           std::to_wstring(check));
    if (failed == CHECKS_BEFORE_RENEWAL) {
      // Written without waiting, so this never starts a nested wait. Its result is ignored.
      set_last_write_time(path, time, false, access);
      Utilities::log_at(LogLevel::Info, L"wait_for_updated_filetime: " + std::to_wstring(check));
      failed = 0;
    } else {
      ++failed;
    }
  }
  // Returns nothing, so the caller cannot tell that the time never showed.
  Utilities::log_at(LogLevel::Debug, "give up wait_for_updated_filetime.");
}

// Returns false when there is no refusal. Otherwise it notes the path in time_unkept_ and returns
// true. An unsupported operation is only logged as Info with a hint, while any other refusal is
// reported as an error.
bool FileTransfer::time_refused(std::wstring const& path, fsu::FileInfoResult reason) {
  if (reason == 0) return false;
  time_unkept_.insert(path);
  std::wstring const text = Utilities::translation::translate("file_time_not_settable") + path +
                            L" (" + fsu::make_error_message(reason) + L")";
  if (reason == fsu::unsupported_operation) {
    Utilities::log_at(LogLevel::Info, text);
    report_sync_hint("file_times_not_supported", path);
    return true;
  }
  log_and_report_error(text, reason);
  return true;
}

}  // namespace KVO_Core
