/*
 * Holds the SFTP plumbing the other operations share and the operations that only read the server.
 * The plumbing connects for a path's account, maps session status to a FileInfoResult, records
 * failures, walks to a parent folder and probes for a read-only filesystem. The read-only
 * operations cover existence, folder presence and rights, listings, link details, canonical paths
 * and free room. Each one connects its own SftpConnection through connect_to. Most pass a failed
 * request to note_failure, which makes session_reason's answer the thread's failure reason and
 * drops a lost session. session_reason checks a broken session before any server status.
 */
#include "core/config/Config.h"
#include "core/config/RemotePaths.h"
#include "core/remote/SftpBackend.h"
#include "core/run/LeftOut.h"
#include "core/run/Refusals.h"
#include "core/run/RunContext.h"
#include "core/run/SkippedNames.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;
using Utilities::util::string_to_wstring;

namespace sftp_backend {

// E.g. "/a/b" gives "/a", "/a" gives "/", and "a" (no slash) gives "a" itself. A trailing slash
// counts, so "/a/" gives "/a".
std::string parent_of(std::string const& path) {
  std::size_t const slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::optional<std::string> connect_to(RemotePath const& path, SftpConnection& connection,
                                      FileInfoResult* reason_out) {
  std::optional<SshAccount> const& account = path.account;
  // Without an account nothing is connected, and *reason_out keeps the caller's default.
  if (!account) {
    Utilities::log_at(LogLevel::Error, translate("ssh_account_not_found_for") + path.text);
    return std::nullopt;
  }
  try {
    connection.connect(*account);
  } catch (SshUnreachable const& e) {
    Utilities::log_at(LogLevel::Warning, L"SSH: " + string_to_wstring(e.what()));
    if (e.reason != 0) ssh_set_failure_reason(e.reason, e.reason_text);
    if (reason_out) *reason_out = e.reason;
    return std::nullopt;
  } catch (RemoteFailure const& e) {
    Utilities::log_at(LogLevel::Error, L"SSH: " + string_to_wstring(e.what()));
    if (e.reason != 0) ssh_set_failure_reason(e.reason);
    // unknown_error is kept out of *reason_out, so the caller's default stands.
    if (reason_out && e.reason != FileInfoResult::unknown_error) *reason_out = e.reason;
    return std::nullopt;
  } catch (std::exception const& e) {
    Utilities::log_at(LogLevel::Error, L"SSH: " + string_to_wstring(e.what()));
    return std::nullopt;
  }
  return path.path;
}

FileInfoResult session_reason(SftpConnection const& connection) {
  if (connection.broken()) return FileInfoResult::connection_lost;
  switch (sftp_get_error(connection.sftp())) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return FileInfoResult::file_not_exist;
    case SSH_FX_PERMISSION_DENIED:
      return FileInfoResult::permission_denied;
    case SSH_FX_NO_CONNECTION:
    case SSH_FX_CONNECTION_LOST:
      return FileInfoResult::connection_lost;
    case SSH_FX_OP_UNSUPPORTED:
      return FileInfoResult::unsupported_operation;
    case SSH_FX_WRITE_PROTECT:
      return FileInfoResult::filesystem_read_only;
    // Statuses with no mapping, such as SSH_FX_OK or a generic SSH_FX_FAILURE, give no_failure,
    // which callers take as no reason at all.
    default:
      return FileInfoResult::no_failure;
  }
}

void note_failure(SftpConnection& connection) {
  FileInfoResult const reason = session_reason(connection);
  if (reason != 0) ssh_set_failure_reason(reason);
  // connection_lost also comes from a NO_CONNECTION or CONNECTION_LOST status, not only from a
  // broken session; either way the session is dropped.
  if (reason == FileInfoResult::connection_lost) connection.discard();
}

bool SftpBackend::exists(RemotePath const& path) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_exists: " + path.text);
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return false;
  // Any failure, a lost connection included, gives false, with the reason left for the thread.
  if (connection.stat(*p)) return true;
  note_failure(connection);
  return false;
}

Presence SftpBackend::folder_presence(RemotePath const& path) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_directory_presence: " + path.text);
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return Presence::Unknown;
  SftpAttributesHandle const attrs = connection.stat(*p);
  // An entry that is not a folder counts as Absent.
  if (attrs)
    return attrs->type == SSH_FILEXFER_TYPE_DIRECTORY ? Presence::Present : Presence::Absent;
  // Read before note_failure, which may discard the session.
  FileInfoResult const reason = session_reason(connection);
  note_failure(connection);
  return reason == FileInfoResult::file_not_exist ? Presence::Absent : Presence::Unknown;
}

std::optional<std::uint32_t> SftpBackend::folder_rights(RemotePath const& path) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_folder_rights: " + path.text);
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return std::nullopt;
  SftpAttributesHandle const attrs = connection.stat(*p);
  if (!attrs) {
    note_failure(connection);
    return std::nullopt;
  }
  // None also for an entry that is not a folder, or one whose attributes carry no permissions.
  // 07777 keeps the setuid, setgid and sticky bits.
  if (attrs->type != SSH_FILEXFER_TYPE_DIRECTORY ||
      (attrs->flags & SSH_FILEXFER_ATTR_PERMISSIONS) == 0)
    return std::nullopt;
  return attrs->permissions & 07777;
}

bool SftpBackend::list_folder(RemotePath const& path, std::vector<SshDirEntry>& entries) const {
  Utilities::log_at(LogLevel::Debug, L"ssh_list_dir: " + path.text);
  FileInfoResult reason = FileInfoResult::file_info_read_error;
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, &reason);
  if (!p) {
    log_and_report_error(translate("remote_dir_open_error") + path.text + L" (" +
                             Utilities::FilesystemUtil::make_error_message(reason) + L")",
                         reason);
    return false;
  }
  std::wstring const wide_p = string_to_wstring(*p);
  SftpDirHandle const dir = connection.open_dir(*p);
  if (!dir) {
    note_failure(connection);
    log_and_report_error(translate("remote_dir_open_error") + wide_p,
                         FileInfoResult::file_info_read_error);
    return false;
  }
  bool cut = false;
  // SkippedNames gets the text before path.text's first colon, e.g. "srv" for "srv:/data", or an
  // empty string when there is no colon.
  std::size_t const colon = path.text.find(L':');
  SkippedNames skipped = SkippedNames::listing(
      wide_p, colon == std::wstring::npos ? std::wstring() : path.text.substr(0, colon));
  while (SftpAttributesHandle const attrs = connection.read_dir(dir.get())) {
    std::string const name = attrs->name ? attrs->name : "";
    if (name == "." || name == "..") continue;
    // A backslash is an ordinary character of a name on the server.
    if (!Utilities::FilesystemUtil::one_entry_name(name)) {
      skipped.skip(name);
      continue;
    }
    // Such a name would be read as another one; it is neither copied nor taken as deleted.
    if (!Utilities::util::valid_utf8(name)) {
      Utilities::log_at(LogLevel::Debug, L"skipped, name is not UTF-8, in: " + path.text);
      report_undecodable_name_skipped(path.text);
      continue;
    }
    // Times stay empty because the listing does not give them. The size is taken as it arrives,
    // whatever the attribute flags say.
    entries.push_back({string_to_wstring(name), attrs->type == SSH_FILEXFER_TYPE_DIRECTORY,
                       attrs->type == SSH_FILEXFER_TYPE_REGULAR,
                       attrs->type == SSH_FILEXFER_TYPE_SYMLINK, attrs->size, std::nullopt});
    // Outside a pass nobody stops a listing (the stop flag is set while no pass runs).
    if (entries.size() >= max_listing_entries ||
        (SshSessionScope::active() && RunContext::stopping())) {
      cut = true;
      break;
    }
  }
  // A listing that stopped before the server's end, whether cut or failed, returns false. Entries
  // already added stay in `entries`, and skipped names are settled only for a whole listing.
  if (cut || !sftp_dir_eof(dir.get())) {
    // A cut is no server failure, so no session reason is taken and no server error text is shown.
    if (!cut) note_failure(connection);
    log_and_report_error(translate("remote_dir_read_incomplete") + wide_p + L" - " +
                             string_to_wstring(cut ? std::string() : connection.error()),
                         FileInfoResult::file_info_read_error);
    return false;
  }
  skipped.settle();
  return true;
}

std::optional<SshLinkInfo> SftpBackend::link_info(RemotePath const& path) const {
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return std::nullopt;
  connection.begin_request();
  SftpAttributesHandle const attrs(sftp_lstat(connection.sftp(), p->c_str()));
  if (!attrs) {
    // Read before note_failure may discard the session: a plain missing entry gives an empty
    // SshLinkInfo, and any other failure gives none.
    bool const missing =
        !connection.broken() && sftp_get_error(connection.sftp()) == SSH_FX_NO_SUCH_FILE;
    note_failure(connection);
    if (missing) return SshLinkInfo{};
    return std::nullopt;
  }
  // For any entry that is not a link, the info comes from the lstat alone.
  if (attrs->type != SSH_FILEXFER_TYPE_SYMLINK)
    return SshLinkInfo{true, false, attrs->type == SSH_FILEXFER_TYPE_DIRECTORY, false, L"", true};
  // For a link, the readlink text (empty if readlink fails) and a stat of the same path fill the
  // rest; the last field is false when that stat fails.
  SshTextHandle const target(sftp_readlink(connection.sftp(), p->c_str()));
  SftpAttributesHandle const followed = connection.stat(*p);
  return SshLinkInfo{true,
                     true,
                     false,
                     followed && followed->type == SSH_FILEXFER_TYPE_DIRECTORY,
                     target ? string_to_wstring(target.get()) : L"",
                     followed != nullptr};
}

std::optional<std::wstring> SftpBackend::real_path(RemotePath const& path) const {
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return std::nullopt;
  // The stat comes first, so a missing path fails with its reason noted. A failed canonicalize
  // gives none and records no reason.
  if (!connection.stat(*p)) {
    note_failure(connection);
    return std::nullopt;
  }
  SshTextHandle const canonical(sftp_canonicalize_path(connection.sftp(), p->c_str()));
  if (!canonical) return std::nullopt;
  return string_to_wstring(canonical.get());
}

// Asks statvfs for the path and, while the server answers no-such-file, for each parent in turn: a
// missing "/a/b/c" tries "/a/b", then "/a", then "/", where the size check ends the walk. True
// only when the statvfs flags mark the filesystem read-only. A missing session, a path without a
// slash or any other error gives false.
bool remote_read_only(SftpConnection const& connection, std::string path) {
  if (!connection.sftp()) return false;
  while (true) {
    SftpStatvfsHandle const st(sftp_statvfs(connection.sftp(), path.c_str()));
    if (st) return (st->f_flag & SSH_FXE_STATVFS_ST_RDONLY) != 0;
    if (sftp_get_error(connection.sftp()) != SSH_FX_NO_SUCH_FILE ||
        path.find('/') == std::string::npos || path.size() < 2)
      return false;
    path = parent_of(path);
  }
}

bool SftpBackend::read_only(RemotePath const& path) const {
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  // A failed connect counts as not read-only.
  return p && remote_read_only(connection, *p);
}

std::pair<std::uint64_t, bool> SftpBackend::room_for(RemotePath const& path,
                                                     bool old_target_kept) const {
  SftpConnection connection;
  std::optional<std::string> const p = connect_to(path, connection, nullptr);
  if (!p) return {0, false};
  // Asks about the parent folder, where the file will stand.
  SftpStatvfsHandle const st(sftp_statvfs(connection.sftp(), parent_of(*p).c_str()));
  // A filesystem reporting zero blocks gives no usable figure.
  if (!st || st->f_blocks == 0) return {0, false};
  // Uploads are staged beside the old target, which stays until the new one is complete: its
  // room is never free for the copy, kept or not.
  (void)old_target_kept;
  // Room for unprivileged use is f_bavail blocks times f_frsize bytes, e.g. 250,000 × 4096 =
  // 1,024,000,000.
  return {st->f_bavail * st->f_frsize, true};
}

}  // namespace sftp_backend

}  // namespace KVO_Core
