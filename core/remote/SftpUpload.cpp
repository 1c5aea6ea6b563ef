#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/remote/SftpBackend.h"
#include "core/remote/SftpPipeline.h"
#include "core/remote/SftpStaging.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/run/TransferLimit.h"
#include "platform/FileDescriptor.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::sftp_backend {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;
using Utilities::util::string_to_wstring;

// After a failed request: a server that let it run into the time-out is cut off, so that the
// requests still to come on the transfer (times, rename, removal) fail at once instead of each
// waiting as long again.
int settled(SftpConnection const& connection, int rc) {
  if (rc != 0 && connection.broken()) connection.discard();
  return rc;
}

// Changes attributes of the file itself, never of what a link there points to.
int set_attributes(SftpConnection const& connection, std::string const& path,
                   sftp_attributes_struct& attributes) {
  connection.begin_request();
  if (sftp_extension_supported(connection.sftp(), "lsetstat@openssh.com", "1"))
    return settled(connection, sftp_lsetstat(connection.sftp(), path.c_str(), &attributes));
  return settled(connection, sftp_setstat(connection.sftp(), path.c_str(), &attributes));
}

namespace {

struct Pumped {
  CopyResult result = CopyResult::Failed;
  bool target_failed = false;
  std::uint64_t sent = 0;
};

bool remote_full(SftpConnection const& connection, std::string const& path) {
  if (!connection.connected()) return false;
  SftpStatvfsHandle const st(sftp_statvfs(connection.sftp(), parent_of(path).c_str()));
  return st && st->f_blocks != 0 && st->f_bavail * st->f_frsize < chunk_size;
}

// After a failed transfer: the session's reason, or remote_storage_full when the target has no room
// left. The writes still owed, if any, are taken between the two.
void note_transfer_failure(SftpConnection& connection, std::string const& written,
                           WritePipeline* pipeline = nullptr) {
  note_failure(connection);
  if (pipeline) pipeline->settle();
  if (remote_full(connection, written)) ssh_set_failure_reason(FileInfoResult::remote_storage_full);
}

// Sends what `read` gives (bytes into the buffer, 0 at the end, negative on an error) to the
// open target `written`, one chunk at a time, with progress, pacing and a stop check per chunk.
template <class Read>
Pumped pump(SftpConnection& target, std::string const& written, sftp_file file, Read&& read,
            char const* read_error, char const* write_error) {
  WritePipeline pipeline(target, file);
  std::vector<char> buffer(chunk_size);
  std::uint64_t total = 0;
  for (;;) {
    target.begin_request();
    ssize_t const n = read(buffer);
    if (n < 0) {
      Utilities::log_at(LogLevel::Error, translate(read_error));
      return {CopyResult::Failed, false, total};
    }
    if (n == 0) {
      if (pipeline.drain_all()) return {CopyResult::Done, false, total};
      Utilities::log_at(LogLevel::Error, translate(write_error));
      note_transfer_failure(target, written, &pipeline);
      return {CopyResult::Failed, true, total};
    }
    if (RunContext::stopping()) return {CopyResult::Cancelled, false, total};
    if (!pipeline.write(std::vector<char>(buffer.begin(), buffer.begin() + n))) {
      Utilities::log_at(LogLevel::Error, translate(write_error));
      note_transfer_failure(target, written, &pipeline);
      return {CopyResult::Failed, true, total};
    }
    total += static_cast<std::uint64_t>(n);
    RunContext::report_copied_bytes(total);
    transfer_limit::pace(total);
  }
}

bool keep_remote_permissions(SftpConnection const& connection, std::string const& path,
                             std::uint32_t permissions) {
  sftp_attributes_struct attributes{};
  attributes.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
  attributes.permissions = (permissions & 0777) | 0200;
  if (set_attributes(connection, path, attributes) == 0) return true;
  Utilities::log_at(LogLevel::Error, translate("file_attributes_change"), string_to_wstring(path),
                    string_to_wstring(connection.error()));
  return false;
}

// The protocol carries unsigned 32-bit seconds: earlier and later times are clamped.
std::uint32_t sftp_seconds(std::int64_t seconds) {
  return static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::uint32_t>::max()));
}

bool keep_remote_time(SftpConnection const& connection, std::string const& path,
                      std::int64_t seconds) {
  sftp_attributes_struct attributes{};
  attributes.flags = SSH_FILEXFER_ATTR_ACMODTIME;
  attributes.atime = attributes.mtime = sftp_seconds(seconds);
  if (set_attributes(connection, path, attributes) == 0) return true;
  Utilities::log_at(LogLevel::Error, translate("file_time_not_settable"), string_to_wstring(path));
  return false;
}

struct Kept {
  bool time = true;
  bool permissions = true;
};

// Rights and time in one request; only when that is refused, each on its own, to tell which of
// them the server will not take.
Kept keep_remote_attributes(SftpConnection const& connection, std::string const& path,
                            std::uint32_t permissions, std::int64_t seconds) {
  sftp_attributes_struct attributes{};
  attributes.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  attributes.permissions = (permissions & 0777) | 0200;
  attributes.atime = attributes.mtime = sftp_seconds(seconds);
  if (set_attributes(connection, path, attributes) == 0) return {};
  Kept kept;
  kept.permissions = keep_remote_permissions(connection, path, permissions);
  kept.time = keep_remote_time(connection, path, seconds);
  return kept;
}

void report_unkept(RemotePath const& path, bool time_kept, bool permissions_kept) {
  if (!time_kept) report_sync_error(translate("file_time_not_settable") + path.text);
  if (!permissions_kept)
    report_sync_error(Utilities::FilesystemUtil::make_error_message(
                          FileInfoResult::file_attributes_not_settable) +
                      L": " + path.text);
}

// Closes the staging file; a write the server deferred or a quota it enforces may fail only
// here, and then nothing is published.
CopyResult close_target(SftpConnection& connection, SftpFileHandle file, std::string const& path,
                        CopyResult result, char const* write_error) {
  connection.begin_request();
  int const closed = settled(connection, sftp_close(file.release()));
  if (closed == 0 || result != CopyResult::Done) return result;
  Utilities::log_at(LogLevel::Error, translate(write_error), string_to_wstring(path));
  note_transfer_failure(connection, path);
  return CopyResult::Failed;
}

// The closed staging file is looked at as the destination would be after the copy: a size
// other than the bytes sent fails the copy before anything takes the destination's name, and
// the staging file alone goes.
CopyResult check_staged(SftpConnection& connection, std::string const& path, CopyResult result,
                        std::uint64_t sent) {
  if (result != CopyResult::Done) return result;
  SftpAttributesHandle const staged = connection.stat(path);
  if (!staged) {
    note_failure(connection);
    settled(connection, -1);
    return CopyResult::Failed;
  }
  if ((staged->flags & SSH_FILEXFER_ATTR_SIZE) && staged->size != sent) {
    ssh_set_failure_reason(FileInfoResult::file_size_mismatch);
    return CopyResult::Failed;
  }
  return result;
}

// Reads and writes in flight both ways on one channel stall each other's flow control until the
// time-out: a copy within one account writes through a session of its own.
bool own_session(SftpConnection& target, RemotePath const& to) {
  std::optional<SshAccount> const& account = to.account;
  if (!account) return false;
  try {
    SftpConnection own;
    own.open_session(*account);
    target = std::move(own);
    return true;
  } catch (RemoteFailure const& e) {
    Utilities::log_at(LogLevel::Error, L"SSH: " + string_to_wstring(e.what()));
    if (e.reason != 0) ssh_set_failure_reason(e.reason);
  } catch (std::exception const& e) {
    Utilities::log_at(LogLevel::Error, L"SSH: " + string_to_wstring(e.what()));
  }
  return false;
}

// The path on the server of the name an old file is kept as; empty for none.
std::string server_path_of(std::optional<RemotePath> const& kept) {
  return kept ? kept->path : std::string();
}

}  // namespace

CopyResult SftpBackend::upload(std::wstring const& local, RemotePath const& remote,
                               std::optional<RemotePath> const& keep_old_as,
                               UploadCondition const& condition) const {
  Utilities::log_at(LogLevel::Debug, L"copy_fs_to_ssh: " + local + L" -> " + remote.text);
  platform::FileDescriptor const in(
      ::open(Utilities::to_path(local).c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    Utilities::log_at(LogLevel::Error, translate("local_file_open_error"), local);
    return CopyResult::Failed;
  }
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(remote, connection, nullptr);
  if (!p) return CopyResult::Failed;
  StagingFile staging;
  open_staging(connection, remote, *p, 0600, staging);
  std::string const& w = staging.path;
  if (!staging.file) {
    Utilities::log_at(LogLevel::Error,
                      translate("remote_file_open_write_error") + string_to_wstring(w));
    return CopyResult::Failed;
  }
  struct stat before {};
  bool const stated = ::fstat(in.get(), &before) == 0;

  auto const read_local = [&](std::vector<char>& buffer) -> ssize_t {
    for (;;) {
      ssize_t const n = ::read(in.get(), buffer.data(), buffer.size());
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  Pumped const pumped = pump(connection, w, staging.file.get(), read_local, "local_file_read_error",
                             "remote_file_write_error");
  CopyResult result = close_target(connection, std::move(staging.file), w, pumped.result,
                                   "remote_file_write_error");
  result = check_staged(connection, w, result, pumped.sent);
  // A file that changed while it was read may have sent a mix of both: it does not take the
  // destination's name.
  struct stat after {};
  if (result == CopyResult::Done && stated && ::fstat(in.get(), &after) == 0 &&
      (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
       after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
    ssh_set_failure_reason(FileInfoResult::source_file_changed);
    result = CopyResult::Failed;
  }

  Kept kept;
  if (result == CopyResult::Done) {
    struct stat st {};
    if (::fstat(in.get(), &st) == 0)
      kept = keep_remote_attributes(connection, w, st.st_mode & 0777, st.st_mtim.tv_sec);
    else
      kept.time = false;
  }
  result =
      publish_part(connection, remote, staging, *p, result, server_path_of(keep_old_as), condition);
  if (result == CopyResult::Done) report_unkept(remote, kept.time, kept.permissions);
  return result;
}

CopyResult SftpBackend::stream_copy(RemotePath const& from, RemotePath const& to,
                                    std::optional<RemotePath> const& keep_old_as,
                                    UploadCondition const& condition) const {
  Utilities::log_at(LogLevel::Debug, L"copy_ssh_to_ssh: " + from.text + L" -> " + to.text);
  SftpConnection source;
  std::optional<std::string> const p = connect_to(from, source, nullptr);
  if (!p) return CopyResult::Failed;
  SftpConnection target;
  std::optional<std::string> const q = connect_to(to, target, nullptr);
  if (!q) return CopyResult::Failed;
  if (source.sftp() == target.sftp() && !own_session(target, to)) return CopyResult::Failed;
  SftpFileHandle const in = source.open(*p, O_RDONLY, 0);
  if (!in) {
    Utilities::log_at(LogLevel::Error, translate("source_file_open_error") + string_to_wstring(*p));
    note_failure(source);
    return CopyResult::Failed;
  }
  SftpAttributesHandle const attrs = source.stat(*p);
  StagingFile staging;
  open_staging(target, to, *q, 0644, staging);
  std::string const& w = staging.path;
  if (!staging.file) {
    Utilities::log_at(LogLevel::Error, translate("target_file_open_error") + string_to_wstring(w));
    return CopyResult::Failed;
  }

  Pumped pumped;
  {
    std::optional<std::uint64_t> listed_size;
    if (attrs && (attrs->flags & SSH_FILEXFER_ATTR_SIZE)) listed_size = attrs->size;
    ReadPipeline reader(source, in.get(), listed_size);
    auto const read_remote = [&](std::vector<char>& buffer) {
      source.begin_request();
      return reader.next(buffer);
    };
    pumped = pump(target, w, staging.file.get(), read_remote, "source_file_read_error",
                  "target_file_write_error");
    // The target's reason, noted already, wins over the source's; the source's is taken before
    // the reader takes the replies still owed, which would overwrite it.
    if (pumped.result == CopyResult::Failed && !pumped.target_failed) note_failure(source);
  }
  CopyResult result =
      close_target(target, std::move(staging.file), w, pumped.result, "target_file_write_error");
  result = check_staged(target, w, result, pumped.sent);

  Kept kept;
  if (result == CopyResult::Done && attrs)
    kept = keep_remote_attributes(target, w, attrs->permissions, attrs->mtime);
  result = publish_part(target, to, staging, *q, result, server_path_of(keep_old_as), condition);
  if (result == CopyResult::Done) report_unkept(to, kept.time, kept.permissions);
  return result;
}

}  // namespace KVO_Core::sftp_backend
