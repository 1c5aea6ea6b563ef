/*
 * Makes the private folder and the timestamped path of a transfer file, and copies between two
 * backends through it: download into the path, upload only a finished download, then remove both.
 * The destructor removes them again when something throws.
 */
#include "core/remote/TransferFile.h"

#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/remote/RemoteOps.h"
#include "utilities/FileNames.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace fs = std::filesystem;

TransferFile::TransferFile() {
  // A predictable name in a shared folder could be planted beforehand; mkdtemp's folder cannot.
  std::string pattern = (fs::temp_directory_path() / "pellimoravin-transfer-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the string's own buffer is passed and
  // afterwards holds the created folder's path.
  if (!::mkdtemp(pattern.data()))
    throw fs::filesystem_error("mkdtemp", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  folder_ = pattern;
  path_ = Utilities::file_name::with_timestamp_prefix(folder_ / "pellimoravin-transfer.tmp",
                                                      std::chrono::system_clock::now());
}

TransferFile::~TransferFile() { remove(); }

void TransferFile::remove() const {
  std::error_code ignored;
  // The file goes before its folder, since a folder that still holds it cannot be removed.
  fs::remove(path_, ignored);
  fs::remove(folder_, ignored);
}

CopyResult copy_through_transfer_file(RemoteBackend const& source, RemotePath const& from,
                                      RemoteBackend const& target, RemotePath const& to,
                                      std::optional<RemotePath> const& keep_old_as,
                                      UploadCondition const& condition) {
  TransferFile const transfer;
  std::wstring const local = Utilities::from_path(transfer.path());
  CopyResult result = source.download(from, local);
  if (result == CopyResult::Done) result = target.upload(local, to, keep_old_as, condition);
  transfer.remove();
  return result;
}

}  // namespace KVO_Core
