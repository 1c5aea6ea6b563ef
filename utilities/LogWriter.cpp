// The writer of the log file: opening it privately, appending and syncing lines in the order they
// were logged, following a file moved away underneath, and closing it without losing queued lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace Utilities {

namespace {

constexpr std::size_t EARLY_LINE_LIMIT = 500;  // start-up lines kept until the file opens
constexpr auto REPLACED_CHECK_INTERVAL = std::chrono::seconds(1);

// A folder anyone may write to (such as /tmp): a link or another user's file planted under the
// log's name there must not be followed or appended to.
bool in_shared_folder(std::filesystem::path const& file) {
  struct stat st;
  auto parent = file.parent_path();
  if (parent.empty()) parent = ".";
  return ::stat(parent.c_str(), &st) == 0 && (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
}

// The log names every file, account and host a pass meets: it is the owner's alone, and a log
// left readable by others is narrowed when it is opened.
void keep_private(int fd, struct stat const& st) {
  if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::fchmod(fd, st.st_mode & 0700);
}

// A link or anything but a regular file at the log's name is never written through: it could
// make another file private and fill it with the log (`refused` says so).
platform::FileDescriptor open_log(std::filesystem::path const& file, bool& refused) {
  refused = false;
  platform::FileDescriptor fd(::open(
      file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    refused = errno == ELOOP;
    return {};
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {};
  refused = !S_ISREG(st.st_mode);
  if (refused || (in_shared_folder(file) && st.st_uid != ::geteuid())) return {};
  keep_private(fd.get(), st);
  return fd;
}

}  // namespace

void Logging::commit(std::string lines) {
  std::unique_lock lock(mutex_);
  follow_replaced_file();
  if (!fd_) {
    if (!opened_once_ && early_lines_.size() < EARLY_LINE_LIMIT)
      early_lines_.push_back(std::move(lines));
    return;
  }
  queued_ += lines;
  std::uint64_t const mine = ++last_queued_;
  while (synced_upto_ < mine) {
    if (syncing_) {
      synced_.wait(lock);
      continue;
    }
    // This thread writes its own lines and those queued behind the last sync, in their order.
    std::string batch = std::exchange(queued_, {});
    std::uint64_t const upto = last_queued_;
    syncing_ = true;
    // Taken before mutex_ is let go: a close waits for this sync, and the descriptor stays open.
    std::unique_lock io(io_mutex_);
    int const fd = fd_.get();
    lock.unlock();
    write_and_sync(fd, batch);
    io.unlock();
    lock.lock();
    syncing_ = false;
    synced_upto_ = std::max(synced_upto_, upto);
    synced_.notify_all();
  }
}

bool Logging::file_replaced() const {
  struct stat open_st, path_st;
  if (::fstat(fd_.get(), &open_st) != 0) return false;
  if (::stat(to_path(log_file_path_).c_str(), &path_st) != 0) return true;
  return open_st.st_ino != path_st.st_ino || open_st.st_dev != path_st.st_dev;
}

void Logging::follow_replaced_file() {
  if (!fd_) return;
  // Two more calls per line cost as much as the line itself; a file moved or removed by someone
  // else is followed within a second.
  Clock::time_point const t = now();
  if (t >= last_replaced_check_ && t - last_replaced_check_ < REPLACED_CHECK_INTERVAL) return;
  last_replaced_check_ = t;
  if (!file_replaced()) return;
  close_file_locked();
  open_file_locked();
}

void Logging::write_and_sync(int fd, std::string const& lines) {
  // One write on an O_APPEND descriptor: lines of other processes never interleave with these.
  std::size_t done = 0;
  while (done < lines.size()) {
    ssize_t const n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done == 0) return;
  // The lines and the file's new length are on disk before log returns; only the file's times
  // may follow later, which spares a second disk write per sync.
  if (before_sync_) before_sync_();
  ::fdatasync(fd);
}

void Logging::open_file() {
  std::unique_lock lock(mutex_);
  open_file_locked();
  if (!refused_ || refused_said_) return;
  refused_said_ = true;
  std::wstring const path = log_file_path_;
  lock.unlock();
  // The log itself cannot say it; the translation may log, so the lock is let go first.
  std::string const line =
      head(LogLevel::Error) +
      translation::translate_utf8("log_file_refused", {util::wstring_to_string(path)}) + "\n";
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) return;
}

void Logging::drop_early_lines() {
  std::lock_guard lock(mutex_);
  early_lines_.clear();
}

void Logging::open_file_locked() {
  if (fd_ || log_file_path_.empty()) return;
  create_dir(log_file_path_);
  fd_ = open_log(to_path(log_file_path_), refused_);
  last_replaced_check_ = now();
  if (!fd_ || opened_once_) return;
  opened_once_ = true;
  std::string early;
  for (std::string const& lines : early_lines_) early += lines;
  early_lines_.clear();
  std::lock_guard io(io_mutex_);
  if (!early.empty()) write_and_sync(fd_.get(), early);
}

void Logging::close_file() {
  std::lock_guard lock(mutex_);
  close_file_locked();
}

void Logging::close_file_locked() {
  if (!fd_) return;
  {
    // A sync under way ends first; lines queued behind it are written before the file closes.
    std::lock_guard io(io_mutex_);
    if (!queued_.empty()) write_and_sync(fd_.get(), std::exchange(queued_, {}));
    synced_upto_ = last_queued_;
  }
  synced_.notify_all();
  fd_.close();
}

void Logging::erase_file() {
  std::lock_guard lock(mutex_);
  close_file_locked();
  if (!log_file_path_.empty()) ::unlink(to_path(log_file_path_).c_str());
  repetitions_.clear();
  open_file_locked();
}

}  // namespace Utilities
