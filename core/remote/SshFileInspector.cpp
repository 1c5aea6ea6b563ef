/*
 * Answers questions about single remote files for one account: size, modification time as local
 * text and as raw seconds, and whether the entry is a folder. An SFTP account gets one connection,
 * opened in the constructor and reused by every inspect call. A web store account gets none, and
 * each call goes to web_store instead. A file that is absent gives an empty SshFileInfo, and any
 * other failure throws.
 */
#include "core/remote/SshFileInspector.h"

#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "core/config/RemotePaths.h"
#include "core/remote/RemoteOps.h"
#include "core/remote/RemoteWebStore.h"
#include "core/remote/SftpBackend.h"
#include "utilities/Translation.h"

namespace KVO_Core {

using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::FilesystemUtil::make_error_message;

// Uses the local time zone. The result of localtime_r is not checked, so a failed conversion
// prints the zero-filled tm.
std::string time_to_iso(std::int64_t seconds) {
  std::time_t const t = static_cast<std::time_t>(seconds);
  std::tm local{};
  localtime_r(&t, &local);
  std::ostringstream out;
  out << std::put_time(&local, "%Y-%m-%d %H:%M:%S");
  return out.str();
}

SshFileInspector::SshFileInspector(SshAccount const& account) : account_(account) {
  if (is_web_store(account_)) return;  // web stores are asked per file, without a session
  connection_ = std::make_unique<SftpConnection>();
  connection_->connect(account_);
}

SshFileInspector::~SshFileInspector() = default;

SshFileInfo SshFileInspector::inspect_file_only(std::string const& remote_path) {
  // Over SFTP this does the same stat as inspect_file.
  if (!connection_) return web_store::inspect_file_only(account_, remote_path);
  return inspect_file(remote_path);
}

SshFileInfo SshFileInspector::inspect_file(std::string const& remote_path) {
  if (!connection_) return web_store::inspect_file(account_, remote_path);
  SftpAttributesHandle const attrs = connection_->stat(win_to_sftp_path(remote_path));
  if (attrs) {
    std::int64_t const mtime = attrs->mtime;
    return SshFileInfo{true, attrs->size, time_to_iso(mtime), mtime,
                       attrs->type == SSH_FILEXFER_TYPE_DIRECTORY};
  }
  // The code is -1 when no sftp session is open, so it matches neither not-found value and the
  // call throws.
  int const code = connection_->sftp() ? sftp_get_error(connection_->sftp()) : -1;
  bool const broken = connection_->broken();
  // Only a clean not-found answer counts as absent: on a broken session the same code is not
  // trusted.
  if (!broken && (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH)) return {};
  // A refusal the session can name reads as the same words wherever it is met.
  FileInfoResult const reason = sftp_backend::session_reason(*connection_);
  // A server that stopped answering would hold every later file for the whole time-out too.
  if (broken) connection_->discard();
  // A reason the session can name gives a RemoteFailure; otherwise the raw SFTP code goes into the
  // message.
  if (reason != FileInfoResult::no_failure)
    throw RemoteFailure(reason, Utilities::util::wstring_to_string(make_error_message(reason)) +
                                    ": " + remote_path);
  throw std::runtime_error(Utilities::translation::translate_utf8("sftp_stat_failed") +
                           std::to_string(code) + "): " + remote_path);
}

}  // namespace KVO_Core
