/*
 * Keeps a per-item journal of versions made, as a map from path to size. The map is loaded from a
 * line file at construction and extended by appended "+ size path" and "- path" lines as versions
 * are noted or forgotten. At destruction the file is rewritten with one "+" line per remaining
 * version. A mutex guards the map and the append handle. A thread slot holds the journal each
 * thread uses: UsingMadeVersions installs one for a scope and restores the one before it.
 */
#include "core/versions/MadeVersions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <string_view>

#include "utilities/Codecs.h"
#include "utilities/DurableWrite.h"
#include "utilities/Logging.h"
#include "utilities/ThreadContext.h"
#include "utilities/Util.h"

namespace KVO_Core::generations {

namespace {

Utilities::ThreadSlot<MadeVersions> const& own_versions() {
  // A function-local static, built on first use and shared by every journal.
  static Utilities::ThreadSlot<MadeVersions> const slot;
  return slot;
}

std::string encoded(std::wstring const& path) {
  // Paths are written percent-encoded, and take reads them back with percent::decoded.
  return Utilities::percent::encoded(Utilities::util::wstring_to_string(path));
}

std::string made_line(std::wstring const& path, std::uint64_t size) {
  // For example, a 42-byte version gives "+ 42 ", then the encoded path, then a newline.
  return "+ " + std::to_string(size) + ' ' + encoded(path) + '\n';
}

// One whole line without its '\n'. A garbled one names nothing: what it was about is kept.
void take(std::string_view line, std::map<std::wstring, std::uint64_t>& versions) {
  // A line needs a tag at line[0], a space, and at least one more character.
  if (line.size() < 3 || line[1] != ' ') return;
  std::string_view rest = line.substr(2);
  std::optional<std::uint64_t> size;
  if (line[0] == '+') {
    std::size_t const space = rest.find(' ');
    if (space == std::string_view::npos) return;
    std::uint64_t value = 0;
    // from_chars must consume exactly the characters before the space. A sign, an overflowing size
    // or any other text drops the line.
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + space, value);
    if (error != std::errc() || end != rest.data() + space) return;
    size = value;
    rest.remove_prefix(space + 1);
  } else if (line[0] != '-') {
    return;
  }
  std::string const decoded = Utilities::percent::decoded(rest);
  // An empty path, one containing a NUL or one that is not UTF-8 drops the line instead of
  // becoming a map key.
  if (decoded.empty() || decoded.find('\0') != std::string::npos ||
      !Utilities::util::valid_utf8(decoded))
    return;
  std::wstring path = Utilities::util::string_to_wstring(decoded);
  // "+" sets or replaces the size and "-" erases it, so replaying the lines in order leaves the
  // latest state.
  if (size)
    versions[std::move(path)] = *size;
  else
    versions.erase(path);
}

std::map<std::wstring, std::uint64_t> read_journal(std::filesystem::path const& file) {
  std::map<std::wstring, std::uint64_t> versions;
  // O_NOFOLLOW refuses a link standing where the journal should be. A failed open reads as no
  // versions.
  platform::FileDescriptor in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return versions;
  std::string pending;
  char buffer[65536];
  for (;;) {
    ssize_t const got = ::read(in.get(), buffer, sizeof buffer);
    // An interrupted read is retried. An error or end of file stops the loop, keeping the lines
    // taken so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // Each complete line is taken. The unfinished tail stays in pending, to be joined with the
    // next read.
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
      take(std::string_view(pending).substr(start, end - start), versions);
    pending.erase(0, start);
  }
  // A last line without its end was cut short by a kill.
  return versions;
}

}  // namespace

// file_ is declared before versions_, so it is already set when read_journal uses it.
MadeVersions::MadeVersions(std::filesystem::path file)
    : file_(std::move(file)), versions_(read_journal(file_)) {}

MadeVersions::~MadeVersions() {
  std::lock_guard const lock(mutex_);
  // Without appends, the journal on disk still matches what was read, so it is left as it is.
  if (!appended_) return;
  out_.close();
  try {
    // An empty map needs no journal file, so the file is unlinked instead of rewritten.
    if (versions_.empty()) {
      ::unlink(file_.c_str());
      return;
    }
    std::string text;
    for (auto const& [path, size] : versions_) text += made_line(path, size);
    Utilities::FilesystemUtil::replace_file_durably(file_, text, 0600);
  } catch (std::exception const& e) {
    // The journal as it stands names the same versions.
    Utilities::log_at(Utilities::LogLevel::Debug, L"versions journal not rewritten: " +
                                                      Utilities::util::string_to_wstring(e.what()));
  }
}

void MadeVersions::append(std::string const& line) {
  // This is set even if the open or write below fails, so the destructor still rewrites the
  // journal from the map.
  appended_ = true;
  if (!out_) {
    std::error_code ignored;
    // Errors here are ignored; a failing open below is what stops the write.
    std::filesystem::create_directories(file_.parent_path(), ignored);
    out_ = platform::FileDescriptor(
        ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  // Without a handle, the line is lost, but the map still holds the change.
  if (!out_) return;
  ssize_t written;
  // The write is retried only on EINTR; a short or failed write is not redone.
  do written = ::write(out_.get(), line.data(), line.size());
  while (written < 0 && errno == EINTR);
}

void MadeVersions::made(std::wstring const& path, std::uint64_t size) {
  std::lock_guard const lock(mutex_);
  // The map is updated before the line is written, so size_of sees the version even if the append
  // fails.
  versions_[path] = size;
  append(made_line(path, size));
}

std::optional<std::uint64_t> MadeVersions::size_of(std::wstring const& path) const {
  std::lock_guard const lock(mutex_);
  auto const found = versions_.find(path);
  if (found == versions_.end()) return std::nullopt;
  return found->second;
}

void MadeVersions::forget(std::wstring const& path) {
  std::lock_guard const lock(mutex_);
  // Forgetting a path that is not noted writes nothing.
  if (versions_.erase(path) == 0) return;
  append("- " + encoded(path) + '\n');
}

MadeVersions* made_versions() { return own_versions().get(); }

// exchange returns the slot's previous value, and the destructor puts it back, so nested scopes
// unwind in order.
UsingMadeVersions::UsingMadeVersions(MadeVersions& versions)
    : previous_(own_versions().exchange(&versions)) {}

UsingMadeVersions::~UsingMadeVersions() { own_versions().exchange(previous_); }

void hand_on_made_versions(Utilities::ThreadContext& context) {
  own_versions().exchange(made_versions(), context);
}

}  // namespace KVO_Core::generations
