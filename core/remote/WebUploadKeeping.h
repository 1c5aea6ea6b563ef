// An upload to a web store that keeps the file it replaces as a backup version: the new file is
// uploaded under a staging name beside the target first, and only once it is complete does the
// old file move to its version name and the new one take the target's name. So a stop or a
// failure at any point before leaves the old file under its name, and a failed upload makes no
// version.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "core/cloud/WebStore.h"
#include "core/config/Accounts.h"
#include "core/remote/RemotePath.h"
#include "core/run/CopyResult.h"
#include "core/run/UploadCondition.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core::web_store {

// Runs one store call for the path: 0, or the reason of its exception (logged).
using Guard = std::function<Utilities::FilesystemUtil::FileInfoResult(
    std::wstring const& path, std::function<void()> const& call)>;

// Uploads `local` to `remote` (a path of the account), keeping what stands there as
// `keep_old_as`, a name the store never replaces. The staging name is noted in the thread's
// staging record until it is placed or removed. Failed leaves the thread's failure reason.
CopyResult upload_keeping_old(WebStore const& store, SshAccount const& account,
                              std::filesystem::path const& local, RemotePath const& remote,
                              RemotePath const& keep_old_as, UploadCondition const& condition,
                              Guard const& guarded);

}  // namespace KVO_Core::web_store
