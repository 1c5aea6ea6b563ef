/*
 * Carries out the SFTP operations that change the server: making folders, removing files and
 * folders, renaming, making links, and settling a file kept aside back under its name. Each call
 * opens an SftpConnection of its own through connect_to. It turns the server's answer into a
 * FileInfoResult, or leaves it as the thread's failure reason through note_failure or
 * ssh_set_failure_reason. A session found broken is let go of, so that the next call reconnects.
 * Renames never replace what stands at the destination: they go through a hard link where the
 * server offers one, else through rename_to_free_name.
 */
#include <fcntl.h>

#include "core/config/RemotePaths.h"
#include "core/remote/SftpBackend.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::sftp_backend {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;
using Utilities::util::string_to_wstring;

namespace {

// Runs one SFTP removal call (unlink or rmdir) on the path and turns the outcome into a
// FileInfoResult: no_failure when it worked, file_not_exist when nothing was there, and
// permission_denied or filesystem_read_only from the server's status. For any other status a
// statvfs probe chooses between filesystem_read_only and file_info_write_error.
FileInfoResult removal_refusal(RemotePath const& path, int (*operation)(sftp_session, char const*),
                               char const* message_id) {
  // Kept when connect_to leaves *reason_out untouched (no account, or an exception that is not an
  // SSH one); an unknown_error from the connect is also turned into this.
  FileInfoResult reason = FileInfoResult::file_info_write_error;
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, &reason);
  if (!p)
    return reason == FileInfoResult::unknown_error ? FileInfoResult::file_info_write_error : reason;
  connection.begin_request();
  if (operation(connection.sftp(), p->c_str()) == 0) return FileInfoResult::no_failure;
  // A broken session is checked before sftp_get_error and then dropped, so the next operation
  // reconnects.
  if (connection.broken()) {
    Utilities::log_at(LogLevel::Error, translate(message_id) + string_to_wstring(*p));
    connection.discard();
    return FileInfoResult::connection_lost;
  }
  int const code = sftp_get_error(connection.sftp());
  // Returns before the Error line below, so a missing entry is not logged.
  if (code == SSH_FX_NO_SUCH_FILE) return FileInfoResult::file_not_exist;
  Utilities::log_at(LogLevel::Error, translate(message_id) + string_to_wstring(*p));
  if (code == SSH_FX_PERMISSION_DENIED) return FileInfoResult::permission_denied;
  if (code == SSH_FX_WRITE_PROTECT) return FileInfoResult::filesystem_read_only;
  return remote_read_only(connection, *p) ? FileInfoResult::filesystem_read_only
                                          : FileInfoResult::file_info_write_error;
}

// 0 when only an empty regular file stands at the path, else why it is not removed.
FileInfoResult unwritten_refusal(RemotePath const& path) {
  Utilities::log_at(LogLevel::Debug, L"ssh_remove_unwritten: " + path.text);
  // Same defaulting as in removal_refusal, but with a read error, since this only looks.
  FileInfoResult reason = FileInfoResult::file_info_read_error;
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, &reason);
  if (!p)
    return reason == FileInfoResult::unknown_error ? FileInfoResult::file_info_read_error : reason;
  connection.begin_request();
  // lstat, not stat: a link at the path is judged as the link itself, so even a link to an empty
  // file is a file_conflict.
  SftpAttributesHandle const there(sftp_lstat(connection.sftp(), p->c_str()));
  if (!there) {
    if (connection.broken()) {
      connection.discard();
      return FileInfoResult::connection_lost;
    }
    return sftp_get_error(connection.sftp()) == SSH_FX_NO_SUCH_FILE
               ? FileInfoResult::file_not_exist
               : FileInfoResult::file_info_read_error;
  }
  // A folder, a link, or a file with any bytes (say size 1) is file_conflict, so UnwrittenOnly
  // never removes written data.
  if (there->type != SSH_FILEXFER_TYPE_REGULAR || there->size != 0)
    return FileInfoResult::file_conflict;
  return FileInfoResult::no_failure;
}

}  // namespace

void log_rename_failure(std::string const& from, std::string const& to) {
  Utilities::log_at(LogLevel::Error, translate("remote_rename_error") + L": " +
                                         string_to_wstring(from) + L" -> " + string_to_wstring(to));
}

bool SftpBackend::make_folder(RemotePath const& path, FolderMode mode) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_mkdir: " + path.text);
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return false;
  connection.begin_request();
  // A folder that takes rights exactly is nobody else's until it has them.
  mode_t const made = mode.exact ? 0700 : static_cast<mode_t>(mode.bits & 0777);
  if (sftp_mkdir(connection.sftp(), p->c_str(), made) == 0) {
    if (!mode.exact) return true;
    sftp_attributes_struct attributes{};
    attributes.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    // 07777 keeps the setuid, setgid and sticky bits that the 0777-masked create mode drops; e.g.
    // bits 01777 first creates 0700 and then sets 01777. If setting fails, the folder stays 0700
    // and the call still succeeds.
    attributes.permissions = mode.bits & 07777;
    if (set_attributes(connection, *p, attributes) != 0)
      Utilities::log_at(LogLevel::Debug, L"ssh_mkdir: rights not set, left private: " + path.text);
    return true;
  }
  // A missing parent (file_not_exist) is the caller's to handle; anything further reaching is kept.
  FileInfoResult const reason = session_reason(connection);
  // Relies on FileInfoResult's order; session_reason gives no_failure for statuses it does not
  // map, and those set nothing.
  if (reason > FileInfoResult::file_not_exist) note_failure(connection);
  Utilities::log_at(LogLevel::Error, translate("remote_dir_create_error") + string_to_wstring(*p));
  return false;
}

FileInfoResult SftpBackend::remove_file(RemotePath const& path, Removal what) const {
  // With UnwrittenOnly, a separate connection checks the entry first. Any refusal, file_not_exist
  // included, is returned without trying the removal.
  if (what == Removal::UnwrittenOnly)
    if (FileInfoResult const refusal = unwritten_refusal(path); refusal != 0) return refusal;
  Utilities::log_at(LogLevel::Debug, L"ssh_remove_file: " + path.text);
  return removal_refusal(path, sftp_unlink, "remote_file_delete_error");
}

// If nothing stands at `aside` there is nothing to do. If a file now stands at `path`, the copy
// aside is removed; otherwise the copy aside is renamed back to `path`. A failed lookup at either
// name returns its reason and changes nothing.
FileInfoResult SftpBackend::settle_aside(RemotePath const& aside, RemotePath const& path) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_settle_aside: " + aside.text + L" -> " + path.text);
  FileInfoResult reason = FileInfoResult::file_info_write_error;
  SftpConnection connection;
  std::optional<std::string> const from = connect_to(aside, connection, &reason);
  if (!from)
    return reason == FileInfoResult::unknown_error ? FileInfoResult::file_info_write_error : reason;
  std::string const to = win_to_sftp_path(path.path);
  // What the lstat of `at` found: yes, no, or no answer (the reason).
  auto const there = [&](std::string const& at) -> std::optional<FileInfoResult> {
    connection.begin_request();
    if (SftpAttributesHandle(sftp_lstat(connection.sftp(), at.c_str())))
      return FileInfoResult::no_failure;
    if (connection.broken()) {
      connection.discard();
      return FileInfoResult::connection_lost;
    }
    if (sftp_get_error(connection.sftp()) == SSH_FX_NO_SUCH_FILE) return std::nullopt;
    return FileInfoResult::file_info_read_error;
  };
  std::optional<FileInfoResult> const held = there(*from);
  // Nothing aside: no_failure, as there is nothing to settle.
  if (!held) return FileInfoResult::no_failure;
  // A failed lookup: connection_lost or file_info_read_error.
  if (*held != 0) return *held;
  std::optional<FileInfoResult> const taken = there(to);
  if (taken && *taken != 0) return *taken;
  // The new file holds the name, so the copy aside goes, through remove_file's own connection.
  if (taken) return remove_file(aside, Removal::AnyFile);
  // The new file never took the name: the old one takes it back. A rename that does not replace
  // anything cannot hurt a file that arrived meanwhile.
  connection.begin_request();
  if (sftp_rename(connection.sftp(), from->c_str(), to.c_str()) == 0)
    return FileInfoResult::no_failure;
  log_rename_failure(*from, to);
  if (connection.broken()) {
    connection.discard();
    return FileInfoResult::connection_lost;
  }
  return FileInfoResult::file_info_write_error;
}

FileInfoResult SftpBackend::remove_folder(RemotePath const& path) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_rmdir: " + path.text);
  return removal_refusal(path, sftp_rmdir, "remote_dir_delete_error");
}

bool SftpBackend::rename(RemotePath const& from, RemotePath const& to) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_rename: " + from.text + L" -> " + to.text);
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(from, connection, nullptr);
  if (!p) return false;
  std::string const q = win_to_sftp_path(to.path);
  // One session cannot move a file to another server.
  if (!to.account || to.account->name() != from.account->name()) {
    log_rename_failure(*p, q);
    // Set directly, as no SFTP request was made whose status could give it.
    ssh_set_failure_reason(FileInfoResult::unsupported_operation);
    return false;
  }
  sftp_session const sftp = connection.sftp();
  // A hard link never replaces what stands at the new name; it does not take folders.
  if (sftp_extension_supported(sftp, "hardlink@openssh.com", "1")) {
    connection.begin_request();
    if (sftp_hardlink(sftp, p->c_str(), q.c_str()) == 0) {
      connection.begin_request();
      if (sftp_unlink(sftp, p->c_str()) == 0) return true;
      // The old name could not be removed, so the new link is taken away again and the file stays
      // under its old name only. note_failure runs first, so the reason kept is that of the failed
      // unlink.
      note_failure(connection);
      sftp_unlink(sftp, q.c_str());
      log_rename_failure(*p, q);
      return false;
    }
    // A hard link refused by a live session (a folder, or a name already taken) falls through to
    // rename_to_free_name, which reports a taken name as file_conflict.
    if (connection.broken()) {
      note_failure(connection);
      log_rename_failure(*p, q);
      return false;
    }
  }
  if (rename_to_free_name(connection, *p, q)) return true;
  log_rename_failure(*p, q);
  return false;
}

bool rename_to_free_name(SftpConnection& connection, std::string const& from,
                         std::string const& to) {
  sftp_session const sftp = connection.sftp();
  // A rename may replace the destination (posix-rename): refuse one that exists.
  connection.begin_request();
  SftpAttributesHandle const there(sftp_lstat(sftp, to.c_str()));
  // Any lstat answer other than no-such-file stops here: a found entry is file_conflict, and any
  // other failure (e.g. permission denied) is passed to note_failure.
  if (there || sftp_get_error(sftp) != SSH_FX_NO_SUCH_FILE) {
    if (there)
      ssh_set_failure_reason(FileInfoResult::file_conflict);
    else
      note_failure(connection);
    return false;
  }
  connection.begin_request();
  if (sftp_rename(sftp, from.c_str(), to.c_str()) == 0) return true;
  note_failure(connection);
  return false;
}

// Makes a symbolic link at the path whose text is link_text in narrow form, then sorts a refusal
// into a FileInfoResult.
FileInfoResult SftpBackend::create_link(std::wstring const& link_text,
                                        RemotePath const& path) const {
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return FileInfoResult::file_info_write_error;
  std::string const target = Utilities::util::wstring_to_string(link_text);
  connection.begin_request();
  if (sftp_symlink(connection.sftp(), target.c_str(), p->c_str()) == 0)
    return FileInfoResult::no_failure;
  int const code = sftp_get_error(connection.sftp());
  Utilities::log_at(LogLevel::Debug, L"ssh_create_link: " + path.text + L" - " +
                                         string_to_wstring(connection.error()));
  if (connection.broken()) {
    note_failure(connection);
    return FileInfoResult::connection_lost;
  }
  if (code == SSH_FX_NO_SUCH_FILE) return FileInfoResult::file_not_exist;
  if (code == SSH_FX_PERMISSION_DENIED) {
    // A place that takes files but not links lacks a capability; one that takes neither is shut.
    SftpFileHandle probe = connection.open(*p, O_WRONLY | O_CREAT | O_EXCL, 0600);
    // O_CREAT|O_EXCL makes the probe create a new file or fail, never open one already there; any
    // failure of it counts as permission_denied.
    if (!probe) return FileInfoResult::permission_denied;
    // The probe is closed before its file is unlinked, leaving the path as it was found.
    probe.reset();
    sftp_unlink(connection.sftp(), p->c_str());
    return FileInfoResult::links_not_supported;
  }
  if (code == SSH_FX_OP_UNSUPPORTED) return FileInfoResult::links_not_supported;
  // Any other status: a read-only filesystem if statvfs says so, else a generic write error.
  return remote_read_only(connection, *p) ? FileInfoResult::filesystem_read_only
                                          : FileInfoResult::file_info_write_error;
}

}  // namespace KVO_Core::sftp_backend
