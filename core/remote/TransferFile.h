// The local file through which a copy between two remote sides passes when no stream can join
// them: it lies in a folder of its own (0700) under the system's temporary folder, is created by
// the download exclusively with 0600, and goes with its folder whatever the copy's outcome.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/remote/RemoteBackend.h"
#include "core/remote/RemotePath.h"
#include "core/run/CopyResult.h"

namespace KVO_Core {

class TransferFile {
 public:
  // Throws std::filesystem::filesystem_error when the system has no temporary folder or the
  // private folder cannot be made there.
  TransferFile();
  ~TransferFile();
  TransferFile(TransferFile const&) = delete;
  TransferFile& operator=(TransferFile const&) = delete;

  // Where the file goes; nothing stands there until the download makes it.
  std::filesystem::path const& path() const { return path_; }
  // Removes the file and its folder, ignoring errors (done again by the destructor).
  void remove() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

// Downloads `from` of the `source` backend into a TransferFile and uploads a complete download to
// `to` of the `target` backend; a failed or stopped download is not uploaded and gives the copy's
// result; the upload keeps the old `to` as copy_fs_to_ssh does. Throws only as TransferFile's
// constructor does.
CopyResult copy_through_transfer_file(RemoteBackend const& source, RemotePath const& from,
                                      RemoteBackend const& target, RemotePath const& to,
                                      std::optional<RemotePath> const& keep_old_as = std::nullopt,
                                      UploadCondition const& condition = {});

}  // namespace KVO_Core
