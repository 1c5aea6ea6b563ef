#include "core/remote/WebUploadKeeping.h"

#include <optional>

#include "core/config/RemotePaths.h"
#include "core/remote/RemoteOps.h"
#include "utilities/StagingFiles.h"
#include "utilities/StagingRecord.h"

namespace KVO_Core::web_store {

namespace {

using Utilities::FilesystemUtil::FileInfoResult;

// The first staging name beside `remote` at which the store holds nothing: a name in use may be
// a user's file, which an upload would replace. Empty when none is free or the store cannot say.
std::wstring free_staging_name(WebStore const& store, SshAccount const& account,
                               std::wstring const& remote, Guard const& guarded) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::wstring const candidate = Utilities::staging::staging_path(
        attempt == 0 ? remote : remote + L"." + std::to_wstring(attempt));
    std::optional<webdav::Entry> there;
    if (guarded(candidate, [&] { there = store.stat(account, get_remote_path(candidate)); }) != 0)
      return {};
    if (!there) return candidate;
  }
  ssh_set_failure_reason(FileInfoResult::file_conflict);
  return {};
}

}  // namespace

CopyResult upload_keeping_old(WebStore const& store, SshAccount const& account,
                              std::filesystem::path const& local, RemotePath const& remote,
                              RemotePath const& keep_old_as, UploadCondition const& condition,
                              Guard const& guarded) {
  using Utilities::staging::Kind;
  std::wstring const staged = free_staging_name(store, account, remote.text, guarded);
  if (staged.empty()) return CopyResult::Failed;
  std::string const staged_path = get_remote_path(staged);
  std::string const& target = remote.path;
  std::string const& kept = keep_old_as.path;
  Utilities::staging::Noted noted(Utilities::staging::Entry{Kind::Remote, staged, {}});
  CopyResult result = CopyResult::Failed;
  guarded(remote.text, [&] {
    result = store.upload(local, account, staged_path,
                          {UploadCondition::Standing::Nothing, 0, std::nullopt});
  });
  if (result == CopyResult::Done) {
    // The old file is kept and replaced only while it is the one the pass saw.
    if (guarded(remote.text, [&] { store.check_unchanged(account, target, condition); }) != 0 ||
        guarded(remote.text, [&] { store.move(account, target, kept); }) != 0) {
      result = CopyResult::Failed;
    } else if (guarded(remote.text, [&] { store.move(account, staged_path, target); }) != 0) {
      result = CopyResult::Failed;
      // The reason the copy failed stays the one left by the move that failed.
      FailureLeft const left = ssh_take_failure();
      guarded(keep_old_as.text, [&] { store.move(account, kept, target); });
      ssh_set_failure_reason(left.reason, left.reason_text);
    }
  }
  if (result == CopyResult::Done) return result;
  FailureLeft const left = ssh_take_failure();
  // A staging file that may still be there stays noted for the next pass to remove.
  std::optional<webdav::Entry> there;
  if (guarded(staged, [&] { there = store.stat(account, staged_path); }) != 0 ||
      (there && guarded(staged, [&] { store.remove(account, staged_path); }) != 0))
    noted.keep();
  ssh_set_failure_reason(left.reason, left.reason_text);
  return result;
}

}  // namespace KVO_Core::web_store
