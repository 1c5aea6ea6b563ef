#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/remote/SftpBackend.h"
#include "core/remote/SftpPipeline.h"
#include "core/run/RunContext.h"
#include "core/run/TransferLimit.h"
#include "platform/FileDescriptor.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::sftp_backend {

using Utilities::LogLevel;
using Utilities::translation::translate;

namespace {

// False when the file took fewer bytes than given.
bool write_block_to(int fd, char const* data, ssize_t size) {
  while (size > 0) {
    ssize_t const written = ::write(fd, data, static_cast<std::size_t>(size));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    size -= written;
  }
  return true;
}

// Reads the open remote file to its end into `out`, reporting the bytes copied and keeping to
// the transfer limit; the pipeline's owed replies are taken before this returns.
CopyResult stream_download(SftpConnection& connection, sftp_file file,
                           sftp_attributes_struct const* attrs, int out) {
  std::optional<std::uint64_t> listed_size;
  if (attrs && (attrs->flags & SSH_FILEXFER_ATTR_SIZE)) listed_size = attrs->size;
  ReadPipeline pipeline(connection, file, listed_size);
  std::vector<char> buffer(chunk_size);
  std::uint64_t total = 0;
  for (;;) {
    connection.begin_request();
    ssize_t const n = pipeline.next(buffer);
    if (n < 0) {
      Utilities::log_at(LogLevel::Error, translate("remote_file_read_error"));
      // Before the pipeline takes the replies still owed, which would overwrite the reason.
      note_failure(connection);
      return CopyResult::Failed;
    }
    if (n == 0) return CopyResult::Done;
    if (RunContext::stopping()) return CopyResult::Cancelled;
    if (!write_block_to(out, buffer.data(), n)) {
      Utilities::log_at(LogLevel::Error, translate("local_file_write_error"));
      return CopyResult::Failed;
    }
    total += static_cast<std::uint64_t>(n);
    RunContext::report_copied_bytes(total);
    transfer_limit::pace(total);
  }
}

// A copy whose mode or time cannot be set is still a whole copy: the failure is logged only.
void apply_remote_attributes(int out, sftp_attributes_struct const& attrs,
                             std::wstring const& local) {
  if (::fchmod(out, attrs.permissions & 0777) != 0)
    Utilities::log_at(LogLevel::Error, translate("file_attributes_change"), local,
                      Utilities::util::string_to_wstring(std::strerror(errno)));
  timespec const times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(attrs.mtime), 0}};
  if (::futimens(out, times) != 0)
    Utilities::log_at(LogLevel::Error, translate("file_time_not_settable"), local,
                      Utilities::util::string_to_wstring(std::strerror(errno)));
}

}  // namespace

CopyResult SftpBackend::download(RemotePath const& remote, std::wstring const& local) const {
  Utilities::log_at(LogLevel::Debug, L"copy_ssh_to_fs: " + remote.text + L" -> " + local);
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(remote, connection, nullptr);
  if (!p) return CopyResult::Failed;
  SftpFileHandle const file = connection.open(*p, O_RDONLY, 0);
  if (!file) {
    Utilities::log_at(LogLevel::Error,
                      translate("remote_file_open_error") + Utilities::util::string_to_wstring(*p));
    note_failure(connection);
    return CopyResult::Failed;
  }
  SftpAttributesHandle const attrs = connection.stat(*p);

  // The engine's staging file: made here and nowhere else, so never through a link.
  std::filesystem::path const target = Utilities::to_path(local);
  platform::FileDescriptor out(Utilities::staging::open_new(target, O_WRONLY, 0600));
  if (!out) {
    Utilities::log_at(LogLevel::Error, translate("local_file_open_error"), local);
    return CopyResult::Failed;
  }

  CopyResult result = stream_download(connection, file.get(), attrs.get(), out.get());
  if (result == CopyResult::Done && attrs) apply_remote_attributes(out.get(), *attrs, local);
  if (int const error = out.close(); error != 0 && result == CopyResult::Done) {
    Utilities::log_at(LogLevel::Error, translate("local_file_write_error"), local,
                      Utilities::util::string_to_wstring(std::strerror(error)));
    result = CopyResult::Failed;
  }
  // An incomplete copy is of no use to anyone: the file made here goes.
  if (result != CopyResult::Done) ::unlink(target.c_str());
  return result;
}

}  // namespace KVO_Core::sftp_backend
