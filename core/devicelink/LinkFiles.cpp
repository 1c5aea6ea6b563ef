/*
 * Small file helpers for the device link. `write` replaces a file durably and, when asked, narrows
 * its permission bits to owner-only. `read` loads a regular file up to a size limit, and
 * `read_lines` and `first_line_number` build on it to split the text into lines and parse a
 * leading number. Failures come back as false, an empty result or zero instead of an exception.
 */
#include "core/devicelink/LinkFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "platform/FileDescriptor.h"
#include "utilities/DurableWrite.h"

namespace KVO_Core::link_files {

// Exceptions from the durable replace are caught, so a failed write returns false. For a private
// file, any permission bits other than 0600 (under the 07777 mask) are narrowed by chmod, and
// chmod's result becomes the return value.
bool write(std::filesystem::path const& path, std::string_view text, bool private_file) {
  try {
    auto const replaced = Utilities::FilesystemUtil::replace_file_durably(path, text);
    // Someone may have widened the file this one replaces.
    if (private_file && (replaced.written.st_mode & 07777) != 0600)
      return ::chmod(path.c_str(), 0600) == 0;
    return true;
  } catch (std::exception const&) {
    return false;
  }
}

std::string read(std::filesystem::path const& path, std::size_t limit) {
  // O_NONBLOCK keeps open from blocking on a FIFO or device; fstat then rejects anything that is
  // not a regular file.
  platform::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t const got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (got == 0) return bytes;
    // A file over the limit gives an empty string, not a truncated prefix. This makes it
    // indistinguishable from an empty, missing or unreadable file.
    if (bytes.size() + static_cast<std::size_t>(got) > limit) return {};
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

std::vector<std::string> read_lines(std::filesystem::path const& path) {
  std::string const text = read(path);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\nb\n" gives {"a","b"} with no empty last line, and "a\n\nb" gives {"a","","b"}; a '\r'
  // stays in its line.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

int first_line_number(std::filesystem::path const& path) {
  auto const lines = read_lines(path);
  if (lines.empty()) return 0;
  // "52381\n" gives 52381, while "x" or an empty file gives 0.
  return std::atoi(lines.front().c_str());
}

}  // namespace KVO_Core::link_files
