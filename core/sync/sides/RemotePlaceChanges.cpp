#include "core/sync/sides/RemotePlace.h"

#include <filesystem>

#include "core/remote/RemoteOps.h"
#include "core/sync/sides/RemotePlaceFailure.h"
#include "utilities/FileTime.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;
using remote_place::taken_failure;

namespace {

// A failed directory or rename operation without a reason of its own: filesystem_read_only on a
// read-only place, else the generic write reason.
PlaceFailure write_failure(RemoteBackend const& backend, RemotePath const& path) {
  FailureLeft left = taken_failure();
  if (left.reason == 0)
    left.reason = backend.read_only(path) ? fsu::filesystem_read_only : fsu::file_info_write_error;
  return {left.reason, path.text, {}, left.reason_text};
}

PlaceFailure taken_refusal(std::wstring const& path, fsu::FileInfoResult reason) {
  FailureLeft const left = ssh_take_failure();
  if (reason == 0) return {};
  // The text left belongs to the reason left, which the refusal need not be.
  return {reason, path, {}, left.reason == reason ? left.reason_text : std::wstring()};
}

// Fills an empty failure record of a failed transfer from the dispatch's reason; `here` is the
// target when the transfer wrote to this place.
void name_failure(RemoteBackend const& backend, CopyResult result, std::wstring const& to,
                  RemotePath const* here, CopyFailure& failure) {
  if (result != CopyResult::Failed || failure.reason != 0) {
    ssh_take_failure_reason();
    return;
  }
  if (FailureLeft const left = taken_failure(); left.reason != 0)
    failure = {left.reason,
               left.reason_text.empty() ? fsu::make_error_message(left.reason) : left.reason_text};
  else if (here && backend.read_only(*here))
    failure = {fsu::filesystem_read_only,
               fsu::make_error_message(fsu::filesystem_read_only) + L": " + to};
}

// A failed removal; a store that says no more than that it failed is asked whether the file
// was there at all.
PlaceFailure removal_failure(RemoteBackend const& backend, RemotePath const& path,
                             fsu::FileInfoResult reason) {
  PlaceFailure failure = taken_refusal(path.text, reason);
  if (failure.reason == fsu::file_info_write_error && !backend.exists(path) &&
      ssh_take_failure_reason() == 0)
    failure.reason = fsu::file_not_exist;
  ssh_take_failure_reason();
  return failure;
}

// A rename that failed: some stores say no more than that, so a taken destination and a missing
// source are told from what stands there now.
Renamed refused_rename(RemoteBackend const& backend, RemotePath const& from, RemotePath const& to,
                       PlaceFailure& failure) {
  failure = write_failure(backend, to);
  if (failure.reason == fsu::file_info_write_error) {
    if (backend.exists(to))
      failure.reason = fsu::file_conflict;
    else if (!backend.exists(from) && ssh_take_failure_reason() == 0)
      failure = {fsu::file_not_exist, from.text, {}};
    ssh_take_failure_reason();
  }
  return failure.reason == fsu::file_conflict ? Renamed::Taken : Renamed::Failed;
}

}  // namespace

CopyResult RemotePlace::write(Place const& from_side, std::wstring const& from,
                              std::wstring const& path, std::wstring const& keep_old_as,
                              UploadCondition const& condition, CopyFailure& failure) const {
  ssh_take_failure_reason();
  known_.touched(path);
  if (!keep_old_as.empty()) known_.touched(keep_old_as);
  std::filesystem::path const local = Utilities::to_path(from);
  std::error_code size_error;
  std::error_code time_error;
  std::uintmax_t const sent =
      from_side.remote() ? 0 : std::filesystem::file_size(local, size_error);
  auto const time = from_side.remote() ? std::filesystem::file_time_type{}
                                       : std::filesystem::last_write_time(local, time_error);
  RemotePath const target = at(path);
  std::optional<RemotePath> const kept = same_account_path(target, keep_old_as);
  AccountBackend const backend = backend_for(target);
  CopyResult result = CopyResult::Failed;
  if (from_side.remote()) {
    RemotePath const source = at(from);
    result = backend_for(source)->copy_to(source, *backend, target, kept, condition);
  } else {
    result = backend->upload(from, target, kept, condition);
  }
  name_failure(*backend, result, path, &target, failure);
  // The size sent is what arrived when the store's answer proves it and the file kept its size;
  // the time sent is the file's where the store keeps it and the file kept its time.
  if (result == CopyResult::Done && !from_side.remote() && !size_error &&
      backend->features().upload_proves_size &&
      std::filesystem::file_size(local, size_error) == sent && !size_error) {
    std::optional<std::filesystem::file_time_type> kept;
    std::time_t const seconds = Utilities::file_time::to_time_t(time);
    if (!time_error && backend->features().upload_keeps_time(seconds) &&
        std::filesystem::last_write_time(local, time_error) == time && !time_error)
      kept = Utilities::file_time::to_file_time(seconds);
    known_.uploaded(path, sent, kept);
  }
  return result;
}

CopyResult RemotePlace::read_into(std::wstring const& path, std::wstring const& local_file,
                                  CopyFailure& failure) const {
  ssh_take_failure_reason();
  RemotePath const source = at(path);
  AccountBackend const backend = backend_for(source);
  CopyResult const result = backend->download(source, local_file);
  name_failure(*backend, result, local_file, nullptr, failure);
  return result;
}

// The dispatch publishes its uploads itself; a rename is all that is left to ask of it. No
// store renames over a name, so a replaced file steps aside until the new one stands.
PlaceFailure RemotePlace::publish(std::wstring const& staged, std::wstring const& path,
                                  bool replace) const {
  PlaceFailure failure;
  if (rename(staged, path, failure) != Renamed::Taken || !replace) return failure;
  std::wstring aside;
  for (int n = 0; n < 100 && aside.empty(); ++n) {
    std::wstring const candidate = path + L".old" + (n == 0 ? L"" : std::to_wstring(n));
    PlaceFailure moved;
    switch (rename(path, candidate, moved)) {
      case Renamed::Done:
        aside = candidate;
        break;
      case Renamed::Taken:
        break;
      case Renamed::Failed:
        return moved;
    }
  }
  if (aside.empty()) return failure;
  if (rename(staged, path, failure) != Renamed::Done) {
    PlaceFailure ignored;
    rename(aside, path, ignored);
    return failure;
  }
  RemotePath const old = at(aside);
  backend_for(old)->remove_file(old, Removal::AnyFile);
  ssh_take_failure_reason();
  return {};
}

Renamed RemotePlace::rename(std::wstring const& from, std::wstring const& to,
                            PlaceFailure& failure) const {
  ssh_take_failure_reason();
  known_.touched(from);
  known_.touched(to);
  RemotePath const source = at(from);
  RemotePath const target = at(to);
  AccountBackend const backend = backend_for(source);
  if (backend->rename(source, target)) {
    failure = {};
    return Renamed::Done;
  }
  return refused_rename(*backend, source, target, failure);
}

PlaceFailure RemotePlace::remove_file(std::wstring const& path) const {
  known_.touched(path);
  RemotePath const file = at(path);
  AccountBackend const backend = backend_for(file);
  return removal_failure(*backend, file, backend->remove_file(file, Removal::AnyFile));
}

PlaceFailure RemotePlace::discard(std::wstring const& path) const {
  known_.touched(path);
  RemotePath const file = at(path);
  AccountBackend const backend = backend_for(file);
  return removal_failure(*backend, file, backend->remove_file(file, Removal::AnyFile));
}

PlaceFailure RemotePlace::remove_empty_folder(std::wstring const& path) const {
  known_.touched(path);
  RemotePath const folder = at(path);
  AccountBackend const backend = backend_for(folder);
  PlaceFailure failure = taken_refusal(path, backend->remove_folder(folder));
  // A server may refuse a folder that is not empty with no more than a generic failure.
  if (failure.reason == fsu::file_info_write_error) {
    std::vector<SshDirEntry> inside;
    if (backend->list_folder(folder, inside) && !inside.empty())
      failure.reason = fsu::file_conflict;
    ssh_take_failure_reason();
  }
  return failure;
}

PlaceFailure RemotePlace::make_folders(std::wstring const& path,
                                       std::optional<std::filesystem::perms> rights) const {
  // The owner fills the folder: it keeps full rights over it.
  return make_folders_as(
      path, rights ? FolderMode{(static_cast<std::uint32_t>(*rights) & 07777) | 0700, true}
                   : FolderMode{});
}

PlaceFailure RemotePlace::make_folders_as(std::wstring const& path, FolderMode mode) const {
  // A folder listed or made in this pass is not asked for again.
  if (known_.folder_present(path)) return {};
  Presence const presence = known_.folder_absent(path) ? Presence::Absent : folder(path);
  ssh_take_failure_reason();
  if (presence == Presence::Present) return {};
  bool const absent = presence == Presence::Absent;
  RemotePath const folder = at(path);
  AccountBackend const backend = backend_for(folder);
  bool made = false;
  if (absent) {
    std::size_t const slash = path.rfind(L'/');
    std::size_t const colon = path.find(L':');
    if (slash != std::wstring::npos && colon != std::wstring::npos && slash > colon + 1)
      if (PlaceFailure failure =
              make_folders_as(path.substr(0, slash), FolderMode{mode.bits, false}))
        return failure;
    made = backend->make_folder(folder, mode);
  } else {
    made = ssh_mkdir_p(folder, mode);
  }
  if (!made) return write_failure(*backend, folder);
  known_.made(path);
  // A folder this pass made holds nothing yet: what it puts there is not looked for first.
  if (absent) known_.listed(path, {}, true);
  return {};
}

// Times and rights on the server travel with the upload itself.
PlaceFailure RemotePlace::set_time(std::wstring const& path,
                                   std::filesystem::file_time_type const&) const {
  return {fsu::unsupported_operation, path, {}};
}

PlaceFailure RemotePlace::set_rights(std::wstring const& path, std::filesystem::perms) const {
  return {fsu::unsupported_operation, path, {}};
}

PlaceFailure RemotePlace::make_link(std::wstring const& text, std::wstring const& path,
                                    bool) const {
  ssh_take_failure_reason();
  known_.touched(path);
  RemotePath const link = at(path);
  fsu::FileInfoResult const reason = backend_for(link)->create_link(text, link);
  return taken_refusal(path, reason);
}

}  // namespace KVO_Core
