/*
 * Shortens the log file by dropping lines stamped before the retention limit. open_files takes the
 * logger's lock and closes its file, then lines of the log are copied to a private temporary file
 * that close_files syncs and renames over the log; the logger's file is reopened there, on an
 * early failure or in the destructor. A line's head decides its fate: a stamped line by its time,
 * an unstamped one like the line before it. The first kept stamped line makes everything after it
 * kept, so that rest is copied whole. A dry pass first tells whether anything would change at all.
 */
#include "utilities/LogCut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace Utilities {

namespace {

// Size of each read and the buffered output size at which emit flushes.
constexpr std::size_t BLOCK = 256 * 1024;
// What one call asks the kernel to copy.
constexpr std::size_t COPY_CHUNK = std::size_t{1} << 30;
// "%Y-%m-%d %H:%M:%S": the part of a line that carries its time.
constexpr std::size_t STAMP_LENGTH = 19;
constexpr auto DAY = std::chrono::seconds(86'400);

// The caller guarantees pos + count is within s; get_time_from_line checks the length first.
// Example: "0042" gives 42.
bool digits(std::string const& s, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Makes the rename durable; a bare file name has an empty parent, meaning the current directory.
// Failures are ignored.
void sync_directory(std::filesystem::path const& dir) {
  platform::FileDescriptor fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

}  // namespace

LogCut::LogCut() : LogCut(Clock::now()) {}

LogCut::LogCut(Clock::time_point now)
    : logger_(Logging::instance()),
      now_(std::chrono::time_point_cast<std::chrono::microseconds>(now)) {}

// Only a cut still holding the lock has work left here: between open_files and close_files,
// including the early return when nothing needs cutting.
LogCut::~LogCut() {
  if (!lock_.owns_lock()) return;
  out_.close();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  logger_.open_file_locked();
}

bool LogCut::open_files() {
  // Read before taking the lock: the setting's getter takes it itself.
  retention_days_ = logger_.retention_days();
  limit_ = now_ - retention_days_ * DAY;
  lock_ = logger_.lock();
  log_name_ = logger_.log_file_path_name_locked();
  log_path_ = to_path(log_name_);
  temp_path_ = to_path(log_name_ + L".tmp");
  logger_.close_file_locked();

  // O_NONBLOCK keeps a FIFO under the log name from blocking the open; the S_ISREG check then
  // rejects it.
  in_ = platform::FileDescriptor(::open(log_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  bool ok = in_ && ::fstat(in_.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    // A stale copy, or anything planted under the name, is replaced, never written through.
    ::unlink(temp_path_.c_str());
    out_ = platform::FileDescriptor(
        ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The cut log keeps the owner's rights and gives nobody else any.
    ok = out_ && ::fchmod(out_.get(), (st.st_mode & 0700) | 0600) == 0;
    if (!ok && out_) {
      out_.close();
      ::unlink(temp_path_.c_str());
    }
  }
  // Everything is released here, so the destructor, seeing no lock, does nothing more.
  if (!ok) {
    in_.close();
    temp_path_.clear();
    logger_.open_file_locked();
    lock_.unlock();
  }
  return ok;
}

// Stops at end of file or, unless to_the_end, once a kept stamped line was seen (the rest is then
// copied whole) or, with until_a_drop, once a line was dropped. Returns the errno of a failed
// read, else 0.
int LogCut::read_through(bool until_a_drop, bool to_the_end) {
  std::vector<char> block(BLOCK);
  while (to_the_end || (!(until_a_drop && dropped_) && !recent_)) {
    ssize_t const n = ::read(in_.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    ends_with_lf_ = block[static_cast<std::size_t>(n) - 1] == '\n';
    take(block.data(), static_cast<std::size_t>(n));
  }
  return 0;
}

// Buffered output is written first so that the copied bytes follow it in order. The kernel copies
// from both files' current offsets; when it refuses before copying anything, reading through here
// takes over.
int LogCut::copy_kept() {
  flush_output();
  if (error_ != 0) return 0;
  bool copied = false;
  for (;;) {
    ssize_t const n = ::copy_file_range(in_.get(), nullptr, out_.get(), nullptr, COPY_CHUNK, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && !copied &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP ||
         errno == EBADF)) {
      // Where the kernel cannot copy between the two, the bytes pass through here.
      return read_through(false, true);
    }
    if (n < 0) return errno;
    if (n == 0) break;
    copied = true;
  }
  if (copied) ends_with_lf_ = lf_before(::lseek(in_.get(), 0, SEEK_CUR));
  return 0;
}

// An empty file needs no line feed; a failed lseek (negative end) counts as not ending in one.
bool LogCut::lf_before(off_t end) const {
  if (end == 0) return true;
  char last = 0;
  return end > 0 && ::pread(in_.get(), &last, 1, end - 1) == 1 && last == '\n';
}

// Lines are filtered until the first kept stamped line, then the rest is copied; end_of_input
// finishes an unterminated last line.
void LogCut::cut() {
  int error = read_through(false);
  if (error == 0 && recent_) error = copy_kept();
  if (error != 0) fail(error);
  if (error_ == 0) end_of_input();
  flush_output();
}

// The sync comes before the rename so the log's name never points at unsynced data. After the
// rename the temporary name is the log, so it is cleared to keep it from being unlinked.
void LogCut::close_files() {
  if (error_ == 0 && ::fsync(out_.get()) != 0) fail(errno);
  if (error_ == 0 && ::rename(temp_path_.c_str(), log_path_.c_str()) != 0) fail(errno);
  if (error_ == 0) {
    sync_directory(log_path_.parent_path());
    // Another process may have appended to the old file until it saw the new one.
    copy_rest();
    if (error_ == 0 && ::fsync(out_.get()) != 0) fail(errno);
    temp_path_.clear();
  }
  int const close_error = out_.close();
  if (error_ == 0 && close_error != 0) fail(close_error);
  in_.close();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
  logger_.open_file_locked();
  lock_.unlock();
  if (error_ != 0)
    log_at(LogLevel::Error, translation::translate("log_file_not_shortenable"), log_name_,
           util::string_to_wstring(std::strerror(error_)));
}

// The dry pass emits nothing and stops at the first drop. The line state is then reset so that the
// cut starts afresh from offset 0; dropped_ stays, as it is the answer. A log not ending in a line
// feed also needs rewriting, since the cut appends one.
bool LogCut::anything_to_cut() {
  dry_ = true;
  bool const failed = read_through(true) != 0;
  dry_ = false;
  struct stat st {};
  bool const lf_last = ::fstat(in_.get(), &st) == 0 && lf_before(st.st_size);
  head_.clear();
  decided_ = false;
  keep_ = false;
  keep_previous_ = true;
  recent_ = false;
  ends_with_lf_ = true;
  // A failed read is left to the cut itself, which reports it.
  if (failed || ::lseek(in_.get(), 0, SEEK_SET) != 0) return true;
  return dropped_ || !lf_last;
}

void LogCut::operator()() {
  if (!open_files()) return;
  // A log with nothing to drop stays as it is: no copy of it all, no sync, and lines logged
  // meanwhile wait only for the reading.
  if (!anything_to_cut()) return;
  cut();
  close_files();
}

// mktime reads the stamp as local time and chooses daylight saving itself; second 60 allows a leap
// second, and a day 31 in a shorter month is normalised by mktime, not rejected.
bool LogCut::get_time_from_line(std::string const& line, Clock::time_point& out) {
  if (line.size() < STAMP_LENGTH) return false;
  int year, month, day, hour, minute, second;
  if (!digits(line, 0, 4, year) || line[4] != '-' || !digits(line, 5, 2, month) || line[7] != '-' ||
      !digits(line, 8, 2, day) || line[10] != ' ' || !digits(line, 11, 2, hour) ||
      line[13] != ':' || !digits(line, 14, 2, minute) || line[16] != ':' ||
      !digits(line, 17, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return false;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t const t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return false;
  out = Clock::from_time_t(t);
  return true;
}

// Blocks split lines anywhere: a head cut short waits in head_ for the next block. Up to 19 bytes,
// or fewer when the line ends first, are gathered, decided once, and the rest up to the line feed
// is emitted or skipped.
void LogCut::take(char const* data, std::size_t size) {
  while (size > 0) {
    if (recent_) {
      emit(data, size);
      return;
    }
    if (!decided_) {
      std::size_t const want = std::min(size, STAMP_LENGTH - head_.size());
      auto const* lf = static_cast<char const*>(std::memchr(data, '\n', want));
      std::size_t const n = lf ? static_cast<std::size_t>(lf - data) : want;
      head_.append(data, n);
      data += n;
      size -= n;
      if (!lf && head_.size() < STAMP_LENGTH) return;
      decide();
    }
    auto const* lf = static_cast<char const*>(std::memchr(data, '\n', size));
    std::size_t const n = lf ? static_cast<std::size_t>(lf - data) + 1 : size;
    if (keep_) emit(data, n);
    data += n;
    size -= n;
    if (lf) {
      // Carried to following unstamped lines, which share the fate of the line before them.
      keep_previous_ = keep_;
      decided_ = false;
      head_.clear();
    }
  }
}

void LogCut::decide() {
  Clock::time_point stamp;
  bool const stamped = get_time_from_line(head_, stamp);
  keep_ = stamped ? stamp >= limit_ : keep_previous_;
  if (!keep_) dropped_ = true;
  decided_ = true;
  if (keep_) emit(head_.data(), head_.size());
  // Lines are logged in time order: a line within the days kept is followed by such lines only.
  if (stamped && keep_) recent_ = true;
}

// A last line without a line feed: held head bytes shorter than a stamp are decided now, and a
// kept line gets its line feed.
void LogCut::end_of_input() {
  if (recent_) {
    if (!ends_with_lf_) emit("\n", 1);
    ends_with_lf_ = true;
    return;
  }
  if (!decided_ && head_.empty()) return;
  if (!decided_) decide();
  if (keep_) emit("\n", 1);
  keep_previous_ = keep_;
  decided_ = false;
  head_.clear();
}

void LogCut::emit(char const* data, std::size_t size) {
  if (dry_) return;
  output_.append(data, size);
  if (output_.size() >= BLOCK) flush_output();
}

// Partial writes are continued and EINTR retried; after a failure the buffer is discarded, as
// error_ already ends the cut.
void LogCut::flush_output() {
  std::size_t done = 0;
  while (error_ == 0 && done < output_.size()) {
    ssize_t const n = ::write(out_.get(), output_.data() + done, output_.size() - done);
    if (n < 0) {
      if (errno != EINTR) fail(errno);
      continue;
    }
    done += static_cast<std::size_t>(n);
  }
  output_.clear();
}

// A second cut from where the input offset stands after the rename.
void LogCut::copy_rest() {
  // Everything that arrived after the copy is recent: keep it as it is.
  keep_previous_ = true;
  cut();
}

// The first error wins; 0 becomes EIO so that error_ still marks a failure.
void LogCut::fail(int error) {
  if (error_ == 0) error_ = error == 0 ? EIO : error;
}

// next_ moves 24 hours past the given time before the cut, so a call earlier than that does
// nothing.
void DailyLogCut::operator()(LogCut::Clock::time_point now) {
  if (now < next_) return;
  next_ = now + std::chrono::hours(24);
  LogCut cut(now);
  cut();
}

}  // namespace Utilities
