#include "core/remote/SftpStaging.h"

#include <fcntl.h>

#include <optional>
#include <string>

#include "core/remote/SftpBackend.h"
#include "core/run/RunContext.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/StagingRecord.h"
#include "utilities/Util.h"

namespace KVO_Core::sftp_backend {

using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::util::string_to_wstring;

namespace {

// Where an upload is written until it is complete; the engine never takes such names for
// entries of its own.
constexpr char staging_suffix[] = ".kvo-part";

// A free name for the old target while the new one takes its place.
std::optional<std::string> aside_name(SftpConnection const& connection, std::string const& path) {
  for (int i = 0; i < 100; ++i) {
    std::string const name = path + ".old" + std::to_string(i) + staging_suffix;
    connection.begin_request();
    SftpAttributesHandle const there(sftp_lstat(connection.sftp(), name.c_str()));
    if (!there && sftp_get_error(connection.sftp()) == SSH_FX_NO_SUCH_FILE) return name;
    if (!there) return std::nullopt;
  }
  return std::nullopt;
}

// Whether the final name still holds what the pass saw there; false also when it cannot be told,
// with the failure noted.
bool still_as_seen(SftpConnection& connection, std::string const& path,
                   UploadCondition const& condition) {
  if (condition.standing == UploadCondition::Standing::Unchecked) return true;
  sftp_session const sftp = connection.sftp();
  connection.begin_request();
  SftpAttributesHandle const there(sftp_lstat(sftp, path.c_str()));
  if (!there && sftp_get_error(sftp) != SSH_FX_NO_SUCH_FILE) {
    note_failure(connection);
    return false;
  }
  bool const file = there && there->type == SSH_FILEXFER_TYPE_REGULAR;
  bool const holds =
      !there ? condition.holds(false, 0, 0)
             : file && condition.holds(true, there->size, static_cast<std::int64_t>(there->mtime));
  if (!holds) ssh_set_failure_reason(FileInfoResult::target_file_changed);
  return holds;
}

// How the old target was kept under its generation name.
enum class OldKept { Nothing, Linked, Moved, Failed };

// Keeps the file at `path` under `keep` without replacing anything at `keep`; Nothing when no
// file stands at `path`.
OldKept keep_old(SftpConnection& connection, std::string const& path, std::string const& keep) {
  sftp_session const sftp = connection.sftp();
  connection.begin_request();
  SftpAttributesHandle const old(sftp_lstat(sftp, path.c_str()));
  if (!old) {
    if (sftp_get_error(sftp) == SSH_FX_NO_SUCH_FILE) return OldKept::Nothing;
    note_failure(connection);
    return OldKept::Failed;
  }
  // A hard link never replaces what stands at the new name.
  if (old->type != SSH_FILEXFER_TYPE_DIRECTORY &&
      sftp_extension_supported(sftp, "hardlink@openssh.com", "1")) {
    connection.begin_request();
    if (sftp_hardlink(sftp, path.c_str(), keep.c_str()) == 0) return OldKept::Linked;
    if (connection.broken()) {
      note_failure(connection);
      return OldKept::Failed;
    }
  }
  return rename_to_free_name(connection, path, keep) ? OldKept::Moved : OldKept::Failed;
}

// After the new file could not take the name: the old one has it alone again.
void unkeep_old(SftpConnection& connection, std::string const& path, std::string const& keep,
                OldKept kept) {
  sftp_session const sftp = connection.sftp();
  connection.begin_request();
  if (kept == OldKept::Linked) {
    sftp_unlink(sftp, keep.c_str());
  } else if (kept == OldKept::Moved && sftp_rename(sftp, keep.c_str(), path.c_str()) != 0) {
    log_rename_failure(keep, path);
  }
}

}  // namespace

void open_staging(SftpConnection& connection, RemotePath const& remote, std::string const& p,
                  std::uint16_t mode, StagingFile& staging) {
  using Utilities::staging::Kind;
  int const flags = O_WRONLY | O_CREAT | O_TRUNC | O_EXCL;
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string const added = (attempt == 0 ? "" : "." + std::to_string(attempt)) + staging_suffix;
    std::wstring const noted_path = remote.text + string_to_wstring(added);
    staging.path = p + added;
    staging.noted.reset();
    staging.noted.emplace(Utilities::staging::Entry{Kind::Opening, noted_path, {}});
    staging.file = connection.open(staging.path, flags, mode);
    if (staging.file) {
      staging.noted->replace(Utilities::staging::Entry{Kind::Remote, noted_path, {}});
      return;
    }
    if (connection.broken()) break;
    FileInfoResult const refused = session_reason(connection);
    connection.begin_request();
    SftpAttributesHandle const there(sftp_lstat(connection.sftp(), staging.path.c_str()));
    if (!there) {
      // Nothing was in the way: the open's own refusal is the reason.
      if (!connection.broken() && refused != 0) ssh_set_failure_reason(refused);
      staging.noted.reset();
      return;
    }
  }
  // An open whose answer was lost may have made the file: the next pass removes it if it is.
  if (connection.broken()) staging.noted->keep();
  staging.noted.reset();
  note_failure(connection);
}

namespace {

// Removes a staging file that did not take the target's name; one that may still be there stays
// noted for the next pass to remove.
void drop_staging_file(SftpConnection& connection, RemotePath const& remote, StagingFile& staging) {
  std::string const& part = staging.path;
  if (connection.connected() && !connection.broken()) {
    connection.begin_request();
    if (sftp_unlink(connection.sftp(), part.c_str()) != 0) staging.noted->keep();
    return;
  }
  // A dropped session: a new one clears the staging file if the server is back, and the
  // reason of the failure stays the one that ended the transfer. Not after a stop request:
  // a server that hangs would hold the stop for a whole connect time-out.
  staging.noted->keep();
  if (RunContext::stopping()) return;
  FileInfoResult const reason = ssh_take_failure_reason();
  SftpConnection fresh;
  if (connect_to(remote, fresh, nullptr)) {
    fresh.begin_request();
    if (sftp_unlink(fresh.sftp(), part.c_str()) == 0) staging.noted.reset();
  }
  ssh_set_failure_reason(reason);
}

// Where a plain rename cannot replace the old file: moves it aside, renames the staging file
// into its place and removes it, or moves it back when the staging file cannot take the name.
// Whether the staging file took the name.
bool publish_by_moving_aside(SftpConnection& connection, RemotePath const& remote,
                             std::string const& part, std::string const& final_path) {
  sftp_session const sftp = connection.sftp();
  bool const replaces = sftp_extension_supported(sftp, "posix-rename@openssh.com", "1");
  connection.begin_request();
  SftpAttributesHandle const old(replaces ? nullptr : sftp_lstat(sftp, final_path.c_str()));
  std::optional<std::string> const aside = old && old->type != SSH_FILEXFER_TYPE_DIRECTORY
                                               ? aside_name(connection, final_path)
                                               : std::nullopt;
  if (!aside) return false;
  // Noted before the move: a kill between the two renames leaves the old file for the next
  // pass to put back.
  using Utilities::staging::Kind;
  Utilities::staging::Noted aside_noted(Utilities::staging::Entry{
      Kind::Aside, remote.text + string_to_wstring(aside->substr(final_path.size())), {}});
  connection.begin_request();
  if (sftp_rename(sftp, final_path.c_str(), aside->c_str()) != 0) {
    // The move may have been carried out though its answer was lost.
    if (connection.broken()) aside_noted.keep();
    return false;
  }
  connection.begin_request();
  bool const published = sftp_rename(sftp, part.c_str(), final_path.c_str()) == 0;
  connection.begin_request();
  if (published) {
    if (sftp_unlink(sftp, aside->c_str()) != 0) aside_noted.keep();
  } else if (sftp_rename(sftp, aside->c_str(), final_path.c_str()) != 0) {
    log_rename_failure(*aside, final_path);
    aside_noted.keep();
  }
  return published;
}

}  // namespace

CopyResult publish_part(SftpConnection& connection, RemotePath const& remote, StagingFile& staging,
                        std::string const& final_path, CopyResult result,
                        std::string const& keep_old_as, UploadCondition const& condition) {
  if (result != CopyResult::Done) {
    drop_staging_file(connection, remote, staging);
    return result;
  }
  // Another client's file written there since the pass looked is never replaced.
  if (!still_as_seen(connection, final_path, condition)) {
    drop_staging_file(connection, remote, staging);
    return CopyResult::Failed;
  }
  OldKept const kept =
      keep_old_as.empty() ? OldKept::Nothing : keep_old(connection, final_path, keep_old_as);
  if (kept == OldKept::Failed) {
    log_rename_failure(final_path, keep_old_as);
    drop_staging_file(connection, remote, staging);
    return CopyResult::Failed;
  }
  std::string const& part = staging.path;
  connection.begin_request();
  if (settled(connection, sftp_rename(connection.sftp(), part.c_str(), final_path.c_str())) == 0)
    return CopyResult::Done;
  if (publish_by_moving_aside(connection, remote, part, final_path)) return CopyResult::Done;
  note_failure(connection);
  unkeep_old(connection, final_path, keep_old_as, kept);
  drop_staging_file(connection, remote, staging);
  log_rename_failure(part, final_path);
  return CopyResult::Failed;
}

}  // namespace KVO_Core::sftp_backend
