/*
 * Replaces a file's whole content by writing it to a newly created temporary file beside it and
 * renaming that file over the target. replace_file_durably wraps its bytes as a producer for
 * replace_file_durably_by. That function picks the mode, opens the temporary file and sets its
 * mode. It then lets the producer write through write_all, and fsyncs, stats, closes, renames and
 * fsyncs the folder, in that order. A failing step throws through fail, and TempGuard unlinks the
 * temporary file on the way out until the rename has succeeded.
 */
#include "utilities/DurableWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/FileDescriptor.h"

namespace Utilities::FilesystemUtil {
namespace {

// The message is the step and the path joined by one blank, such as "fsync /tmp/x.tmp", with the
// errno kept as the code.
[[noreturn]] void fail(int error, std::string const& step, std::filesystem::path const& path) {
  throw std::system_error(error, std::generic_category(), step + " " + path.string());
}

// Removes the temporary file we created unless it was put in place.
class TempGuard {
 public:
  explicit TempGuard(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void keep() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// A write may take fewer bytes than asked, so the rest is written again until none is left; an
// interrupted write is retried, and any other error throws.
void write_all(int fd, std::string_view bytes, std::filesystem::path const& path) {
  while (!bytes.empty()) {
    ssize_t done = ::write(fd, bytes.data(), bytes.size());
    if (done < 0) {
      if (errno == EINTR) continue;
      fail(errno, "write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(done));
  }
}

// A name of our own: a fixed name would be shared with every other writer of the same file, and
// each could clear or rename what another is still writing.
platform::FileDescriptor open_temporary(std::filesystem::path const& path, std::string& name) {
  name = temporary_template(path.string());
  // mkostemps fills in the template held in `name` in place and creates the file exclusively,
  // keeping the last TEMPORARY_SUFFIX.size() characters as they are; it returns -1 with errno set
  // on failure.
  return platform::FileDescriptor(
      ::mkostemps(name.data(), static_cast<int>(TEMPORARY_SUFFIX.size()), O_CLOEXEC));
}

}  // namespace

ReplacedFile replace_file_durably(std::filesystem::path const& path, std::string_view bytes,
                                  std::optional<mode_t> wanted) {
  // All of the bytes go to the ContentWrite in one call.
  return replace_file_durably_by(
      path, [bytes](ContentWrite const& write) { write(bytes); }, wanted);
}

ReplacedFile replace_file_durably_by(std::filesystem::path const& path,
                                     std::function<void(ContentWrite const&)> const& produce,
                                     std::optional<mode_t> wanted) {
  // 0600 stays when no mode is asked for and no regular file exists at `path`; an old file of mode
  // 0100644 gives 0644 instead.
  mode_t mode = 0600;
  struct stat old {};
  if (wanted) {
    mode = *wanted;
  } else if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
  }

  std::string name;
  platform::FileDescriptor fd = open_temporary(path, name);
  std::filesystem::path const temporary = name;
  if (!fd) fail(errno, "open", temporary);
  TempGuard guard(temporary);

  ReplacedFile result;
  result.temporary = temporary;
  // The mode is set on the open file after creation, so the process umask does not lower it.
  if (::fchmod(fd.get(), mode) != 0) fail(errno, "chmod", temporary);
  produce([&](std::string_view bytes) { write_all(fd.get(), bytes, temporary); });
  // The content reaches the disk before the rename makes `path` name it, so a crash leaves the old
  // file or the complete new one.
  if (::fsync(fd.get()) != 0) fail(errno, "fsync", temporary);
  if (::fstat(fd.get(), &result.written) != 0) fail(errno, "stat", temporary);
  // close can report a write error that surfaced late; the rename happens only if close succeeds.
  if (int const error = fd.close()) fail(error, "close", temporary);

  if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, "rename", temporary);
  // After the rename the temporary name no longer holds our file, so the guard must not unlink it.
  guard.keep();
  std::filesystem::path folder = path.parent_path();
  platform::FileDescriptor dir(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The folder fsync makes the rename itself durable. Its failure is only reported, because the
  // new content is already in place.
  if (!dir || ::fsync(dir.get()) != 0) result.folder_sync_error = errno;
  return result;
}

}  // namespace Utilities::FilesystemUtil
