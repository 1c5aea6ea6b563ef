// A look at single files of one account, which throws where the remote operations do not.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/config/Accounts.h"
#include "core/remote/RemoteEntries.h"
#include "core/run/RemoteFailure.h"

namespace KVO_Core {

class SftpConnection;

// Inspects files of one account; for SFTP it holds one pooled connection.
class SshFileInspector {
 public:
  // Connects for an SFTP account: throws SshUnreachable for a server that cannot be reached
  // and RemoteFailure for other connection failures.
  explicit SshFileInspector(SshAccount const& account);
  ~SshFileInspector();
  SshFileInspector(SshFileInspector const&) = delete;
  SshFileInspector& operator=(SshFileInspector const&) = delete;

  // The file at the path after the account prefix (UTF-8): not existing for a missing file;
  // other failures throw (RemoteFailure or std::runtime_error).
  SshFileInfo inspect_file(std::string const& remote_path);
  // The same for a path whose folder is known to stand, where a folder at the path may read as
  // missing: a web store then tells it with fewer requests.
  SshFileInfo inspect_file_only(std::string const& remote_path);

 private:
  std::unique_ptr<SftpConnection> connection_;
  SshAccount account_;
};

// The local time of a Unix time as "%Y-%m-%d %H:%M:%S".
std::string time_to_iso(std::int64_t seconds);

}  // namespace KVO_Core
