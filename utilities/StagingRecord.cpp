#include "utilities/StagingRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <system_error>

#include "utilities/Codecs.h"
#include "utilities/DurableWrite.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/ThreadContext.h"
#include "utilities/Util.h"

namespace Utilities::staging {

namespace {

// A record this large is not ours to trust in full: what lies past it is left alone. A pass
// writes about 200 bytes for each file it copies, so this is far beyond any pass's own.
constexpr std::size_t MAX_RECORD = std::size_t{1} << 30;
// The longest line of ours: a percent-encoded path and an upload id.
constexpr std::size_t MAX_LINE = 64 * 1024;

std::string line_of(char op, Entry const& entry) {
  std::string line{op, static_cast<char>(entry.kind), ' '};
  line += percent::encoded(util::wstring_to_string(entry.path));
  if (entry.kind == Kind::Upload || entry.kind == Kind::Lost)
    line += ' ' + percent::encoded(entry.upload);
  return line + '\n';
}

bool known_kind(char c) {
  return c == 'L' || c == 'R' || c == 'U' || c == 'O' || c == 'A' || c == 'S' || c == 'M';
}

// One whole line without its '\n'; nullopt for a garbled one.
std::optional<std::pair<char, Entry>> parsed(std::string_view line) {
  if (line.size() < 4 || (line[0] != '+' && line[0] != '-') || !known_kind(line[1]) ||
      line[2] != ' ')
    return std::nullopt;
  Entry entry;
  entry.kind = static_cast<Kind>(line[1]);
  std::string_view rest = line.substr(3);
  std::size_t const space = rest.find(' ');
  bool const with_id = entry.kind == Kind::Upload || entry.kind == Kind::Lost;
  if (with_id != (space != std::string_view::npos)) return std::nullopt;
  std::string_view const path = rest.substr(0, space);
  if (path.empty()) return std::nullopt;
  std::string const decoded = percent::decoded(path);
  if (decoded.find('\0') != std::string::npos || !util::valid_utf8(decoded)) return std::nullopt;
  entry.path = util::string_to_wstring(decoded);
  if (with_id) {
    entry.upload = percent::decoded(rest.substr(space + 1));
    if (entry.upload.empty()) return std::nullopt;
  }
  return std::pair{line[0], std::move(entry)};
}

// Read in pieces, keeping only what stands: a pass's record holds two lines for every file it
// copied, and reading it whole would take memory in proportion to the pass.
std::vector<Entry> read_record(std::filesystem::path const& file) {
  std::vector<Entry> left;
  platform::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return left;
  struct Standing {
    int count = 0;
    std::size_t since = 0;  // when it was last noted while nothing of it stood
  };
  std::map<Entry, Standing> noted;
  std::size_t lines = 0;
  auto take = [&](std::string_view text) {
    auto line = parsed(text);
    if (!line) return;
    if (line->first == '+') {
      Standing& standing = noted[std::move(line->second)];
      if (standing.count++ == 0) standing.since = lines++;
      return;
    }
    auto const found = noted.find(line->second);
    if (found != noted.end() && --found->second.count == 0) noted.erase(found);
  };
  std::string pending;    // the start of a line not ended yet
  bool overlong = false;  // pending is the rest of a line too long to be one of ours
  char buffer[65536];
  for (std::size_t total = 0; total < MAX_RECORD;) {
    ssize_t const got = ::read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
    std::string_view chunk(buffer, static_cast<std::size_t>(got));
    // Only whole lines count: the last one of a killed write may be cut short.
    for (std::size_t end; (end = chunk.find('\n')) != std::string_view::npos;
         chunk.remove_prefix(end + 1)) {
      if (!overlong) {
        if (pending.empty()) {
          take(chunk.substr(0, end));
        } else {
          pending.append(chunk.substr(0, end));
          take(pending);
        }
      }
      pending.clear();
      overlong = false;
    }
    if (!overlong) pending.append(chunk);
    if (pending.size() > MAX_LINE) {
      pending.clear();
      overlong = true;
    }
  }
  std::vector<std::pair<std::size_t, Entry const*>> order;
  order.reserve(noted.size());
  for (auto const& [entry, standing] : noted) order.emplace_back(standing.since, &entry);
  std::sort(order.begin(), order.end());
  left.reserve(order.size());
  for (auto const& [since, entry] : order) left.push_back(*entry);
  return left;
}

}  // namespace

namespace {

// A lock on the lock file: shared (F_RDLCK) while a process has the record open, exclusive
// (F_WRLCK) while one clears leftovers or writes the record anew. A lock of the open file: a
// refused change leaves the lock held as it was.
bool lock_file(int fd, short type, bool wait) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  int done;
  do done = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  while (done != 0 && errno == EINTR);
  return done == 0;
}

}  // namespace

Record::Record(std::filesystem::path file) : file_(std::move(file)), lock_path_(file_) {
  lock_path_ += ".lock";
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  // The last process to let go removes the lock file: a lock taken on one it removed meanwhile
  // is taken again on the file that stands under the name.
  for (int attempt = 0; attempt < 10 && !lock_; ++attempt) {
    lock_ = platform::FileDescriptor(
        ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) break;
    struct stat held {};
    struct stat named {};
    if (!lock_file(lock_.get(), F_RDLCK, true) || ::fstat(lock_.get(), &held) != 0 ||
        ::stat(lock_path_.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino)
      lock_.close();
  }
  left_ = read_record(file_);
  open_ = left_;
}

bool Record::alone() { return !lock_ || lock_file(lock_.get(), F_WRLCK, false); }

void Record::shared() {
  if (lock_) lock_file(lock_.get(), F_RDLCK, true);
}

Record::~Record() {
  std::unique_lock const file_lock(file_mutex_);
  std::lock_guard const lock(mutex_);
  write_held_alone();
  // Another process appends to the record still: it is left as it stands.
  if (!alone()) return;
  if (written_) {
    try {
      // What the journal names: the notes of another process that ran beside this one as well.
      std::vector<Entry> const standing = read_record(file_);
      out_.close();
      if (standing.empty()) {
        ::unlink(file_.c_str());
      } else {
        std::string text;
        for (Entry const& entry : standing) text += line_of('+', entry);
        FilesystemUtil::replace_file_durably(file_, text);
      }
    } catch (std::exception const& e) {
      // The journal as it stands names the same entries.
      log_at(LogLevel::Debug,
             L"staging record not rewritten: " + util::string_to_wstring(e.what()));
    }
  }
  if (lock_) ::unlink(lock_path_.c_str());
}

void Record::open() {
  int const flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  out_ = platform::FileDescriptor(::open(file_.c_str(), flags, 0600));
  if (out_ || errno != ENOENT) return;
  std::error_code ignored;
  std::filesystem::create_directories(file_.parent_path(), ignored);
  out_ = platform::FileDescriptor(::open(file_.c_str(), flags, 0600));
}

void Record::settle(std::vector<Entry> const& kept) {
  std::unique_lock const file_lock(file_mutex_);
  std::lock_guard const lock(mutex_);
  write_held_alone();
  if (!alone()) return;
  struct Shared {
    Record& record;
    ~Shared() { record.shared(); }
  } const shared{*this};
  std::vector<Entry> still;
  for (Entry const& entry : open_) {
    bool const from_before = std::find(left_.begin(), left_.end(), entry) != left_.end();
    if (!from_before || std::find(kept.begin(), kept.end(), entry) != kept.end())
      still.push_back(entry);
  }
  if (still == open_ && !written_) return;
  std::string text;
  for (Entry const& entry : still) text += line_of('+', entry);
  out_.close();
  if (still.empty()) {
    // Nothing to note: no file, as before the first staging name.
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
      throw std::system_error(errno, std::generic_category(), "unlink " + file_.string());
  } else {
    FilesystemUtil::replace_file_durably(file_, text);
  }
  open_ = std::move(still);
  left_.clear();
  written_ = false;
}

std::shared_lock<std::shared_mutex> Record::opened() {
  std::shared_lock file_lock(file_mutex_);
  while (!out_) {
    file_lock.unlock();
    {
      std::unique_lock const opening(file_mutex_);
      if (!out_) open();
      if (!out_) return {};
    }
    file_lock.lock();
  }
  return file_lock;
}

bool Record::write_line(std::string const& line, bool durable) {
  written_ = true;
  // One write per line: O_APPEND keeps it whole against other appends, and a kill after it
  // returns cannot lose it.
  ssize_t written;
  do written = ::write(out_.get(), line.data(), line.size());
  while (written < 0 && errno == EINTR);
  if (written != static_cast<ssize_t>(line.size())) return false;
  return !durable || ::fdatasync(out_.get()) == 0;
}

bool Record::append(std::string const& line, bool durable) {
  auto const file_lock = opened();
  return file_lock.owns_lock() && write_line(line, durable);
}

bool Record::note(Entry const& entry, bool durable) {
  std::string const line = line_of('+', entry);
  // The file stays held until the entry counts as open: the record written anew (settle) holds
  // it alone, so it finds the line and the entry both or neither.
  auto const file_lock = opened();
  if (!file_lock.owns_lock() || !write_line(line, durable)) return false;
  std::lock_guard const lock(mutex_);
  open_.push_back(entry);
  return true;
}

bool Record::remove_if_lost(std::filesystem::path const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string const identity = identity_of({st.st_dev, st.st_ino});
  std::optional<Entry> lost;
  {
    std::lock_guard const lock(mutex_);
    for (std::vector<Entry> const* entries : {&open_, &left_})
      for (Entry const& entry : *entries)
        if (entry.kind == Kind::Lost && entry.upload == identity) lost = entry;
  }
  if (!lost) return false;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  log_at(LogLevel::Debug, L"leftover staging file removed where it was carried: " +
                              util::string_to_wstring(path.string()));
  bool from_before = false;
  {
    std::lock_guard const lock(mutex_);
    auto const it = std::find(left_.begin(), left_.end(), *lost);
    from_before = it != left_.end() && std::find(open_.begin(), open_.end(), *lost) == open_.end();
    if (it != left_.end()) left_.erase(it);
  }
  if (from_before)
    append(line_of('-', *lost), false);
  else
    clear(*lost);
  return true;
}

void Record::clear(Entry const& entry) {
  std::string line = line_of('-', entry);
  {
    std::lock_guard const lock(mutex_);
    auto const it = std::find(open_.begin(), open_.end(), entry);
    if (it == open_.end()) return;
    open_.erase(it);
    if (holding_ > 0) {
      held_ += line;
      return;
    }
  }
  append(line, false);
}

void Record::write_held_alone() {
  if (!held_.empty()) {
    if (!out_) open();
    if (out_) write_line(held_, false);
  }
  held_.clear();
}

Record::Clears::Clears(Record* record) : record_(record) {
  if (!record_) return;
  std::lock_guard const lock(record_->mutex_);
  ++record_->holding_;
}

Record::Clears::~Clears() {
  if (!record_) return;
  std::string lines;
  {
    std::lock_guard const lock(record_->mutex_);
    if (--record_->holding_ == 0) lines.swap(record_->held_);
  }
  if (!lines.empty()) record_->append(lines, false);
}

bool Record::holds(Entry const& entry) const {
  std::lock_guard const lock(mutex_);
  return std::find(open_.begin(), open_.end(), entry) != open_.end();
}

Record* current() { return ThreadContext::current().staging_record; }

Using::Using(Record& record)
    : previous_(std::exchange(ThreadContext::current().staging_record, &record)) {}

Using::~Using() { ThreadContext::current().staging_record = previous_; }

Noted::Noted(Entry entry, bool durable) : entry_(std::move(entry)), record_(current()) {
  if (record_ && !record_->note(entry_, durable)) record_ = nullptr;
}

Noted::~Noted() {
  if (record_) record_->clear(entry_);
}

void Noted::replace(Entry entry) {
  if (record_) {
    if (!record_->note(entry)) return;
    record_->clear(entry_);
  }
  entry_ = std::move(entry);
}

std::filesystem::path record_path(std::filesystem::path const& state_file) {
  std::filesystem::path path = state_file;
  path.replace_extension(".staging");
  return path;
}

}  // namespace Utilities::staging
