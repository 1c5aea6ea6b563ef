#include "core/sync/state/StagingLeftovers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "core/remote/RemoteOps.h"
#include "core/remote/RemoteWebStore.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::staging::Entry;
using Utilities::staging::Kind;

enum class Cleared { Yes, No, Unreachable };

Cleared local_cleared(std::wstring const& path) {
  std::filesystem::path const file = Utilities::to_path(path);
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? Cleared::Yes : Cleared::No;
  // Only a file was ever made there; anything else is not ours to remove.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Cleared::Yes;
  if (::unlink(file.c_str()) != 0) return errno == ENOENT ? Cleared::Yes : Cleared::No;
  return Cleared::Yes;
}

Cleared remote_cleared(FileInfoResult reason) {
  if (reason == FileInfoResult::no_failure || reason == FileInfoResult::file_not_exist)
    return Cleared::Yes;
  bool const unreachable = reason == FileInfoResult::server_connect_failed ||
                           reason == FileInfoResult::connection_lost ||
                           reason == FileInfoResult::connection_timeout;
  return unreachable ? Cleared::Unreachable : Cleared::No;
}

// A staging file whose making was never confirmed: what is not empty is not ours.
Cleared opening_cleared(std::wstring const& path) {
  FileInfoResult const reason = ssh_remove_unwritten_refusal(path);
  if (reason != FileInfoResult::file_conflict) return remote_cleared(reason);
  Utilities::log_at(LogLevel::Debug, L"not a staging file of ours, left alone: " + path);
  return Cleared::Yes;
}

Cleared upload_cleared(Entry const& entry) {
  std::optional<SshAccount> const account = web_store::account_of(entry.path);
  // An account that is gone cannot be asked: the entry waits for it.
  if (!account) return Cleared::No;
  return web_store::abort_upload(*account, entry.path, entry.upload) ? Cleared::Yes
                                                                     : Cleared::Unreachable;
}

std::wstring account_prefix(std::wstring const& path) { return path.substr(0, path.find(L':')); }

}  // namespace

void clear_staging_leftovers(Utilities::staging::Record& record) {
  std::vector<Entry> kept;
  // One account that cannot be reached costs one time-out, not one for each of its entries.
  std::set<std::wstring> unreachable;
  for (Entry const& entry : record.left()) {
    bool const remote = entry.kind != Kind::Local;
    if (remote && unreachable.count(account_prefix(entry.path)) > 0) {
      kept.push_back(entry);
      continue;
    }
    Cleared const cleared = entry.kind == Kind::Local ? local_cleared(entry.path)
                            : entry.kind == Kind::Remote
                                ? remote_cleared(ssh_remove_refusal(entry.path))
                            : entry.kind == Kind::Opening ? opening_cleared(entry.path)
                                                          : upload_cleared(entry);
    if (cleared == Cleared::Yes) {
      Utilities::log_at(LogLevel::Debug, L"leftover staging file removed: " + entry.path);
      continue;
    }
    if (cleared == Cleared::Unreachable) unreachable.insert(account_prefix(entry.path));
    kept.push_back(entry);
  }
  try {
    record.settle(kept);
  } catch (std::system_error const& e) {
    Utilities::log_at(LogLevel::Warning, Utilities::util::string_to_wstring(e.what()));
  }
}

}  // namespace KVO_Core
