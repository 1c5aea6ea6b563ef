// Moving a file's bytes from one side onto the other: the sides' own write, or the age
// encryption of a local file (uploaded from a scratch file for a remote target).
#include <system_error>

#include "core/crypto/TargetEncryption.h"
#include "core/run/RunContext.h"
#include "core/sync/sides/LocalPlace.h"
#include "core/sync/transfer/FileTransfer.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

namespace {

// Encrypts the source straight into `to`. The progress callback reports each count to the run and
// answers false once the run is stopping. Read and write failures carry the last stream error. Any
// other result is reported with the encryption's own message and the source path.
CopyResult encrypt_local_file(std::wstring const& from, std::wstring const& to,
                              CopyFailure& failure) {
  age::Progress const progress = [](std::uint64_t done) {
    RunContext::report_copied_bytes(done);
    return !RunContext::stopping();
  };
  age::Result const result =
      target_encryption::encrypt_file(Utilities::to_path(from), Utilities::to_path(to), progress);
  switch (result) {
    case age::Ok:
      return CopyResult::Done;
    case age::Cancelled:
      return CopyResult::Cancelled;
    case age::ReadFailed:
      read_failed(from, failure, fsu::last_stream_error());
      return CopyResult::Failed;
    case age::WriteFailed:
      write_failed(to, failure, fsu::last_stream_error());
      return CopyResult::Failed;
    default:
      failure = {fsu::unknown_error, target_encryption::message(result) + L": " + from};
      return CopyResult::Failed;
  }
}

// Encrypts into a scratch file and gives it the source's rights and modification time. The target
// side then writes it as if it were copied from a local place.
CopyResult encrypt_and_upload(std::wstring const& from, Place const& to_side,
                              std::wstring const& to, std::wstring const& keep_old_as,
                              UploadCondition const& condition, CopyFailure& failure) {
  std::filesystem::path const scratch = target_encryption::scratch_file();
  std::wstring const scratch_name = Utilities::from_path(scratch);
  CopyResult result = encrypt_local_file(from, scratch_name, failure);
  if (result == CopyResult::Done) {
    std::error_code ignored;
    auto const source = Utilities::to_path(from);
    // Errors here are ignored, so the scratch file is still uploaded if it keeps its own rights or
    // time.
    std::filesystem::permissions(scratch, std::filesystem::status(source, ignored).permissions(),
                                 ignored);
    auto const time = std::filesystem::last_write_time(source, ignored);
    // The time is set only when reading it succeeded, so a failed read stamps no default time.
    if (!ignored) std::filesystem::last_write_time(scratch, time, ignored);
    result = to_side.write(LocalPlace(), scratch_name, to, keep_old_as, condition, failure);
  }
  // The scratch file is removed on every outcome, with no log line.
  fsu::remove_file(scratch_name, Utilities::LogLevel::None);
  return result;
}

}  // namespace

// Clears the failure and then takes one of three routes. An unencrypted target uses the target
// side's own write. An encrypted target that does not stage locally goes through a scratch file
// and an upload. Any other encrypted target is encrypted directly.
CopyResult FileTransfer::transfer(Place const& from_side, std::wstring const& from,
                                  Place const& to_side, std::wstring const& to,
                                  std::wstring const& keep_old_as, CopyFailure& failure) const {
  failure = CopyFailure{};
  UploadCondition const condition = upload_condition(to);
  if (!flags_.encryptTarget)
    return to_side.write(from_side, from, to, keep_old_as, condition, failure);
  // A store that stages its own writes is sent the encrypted file whole.
  if (!to_side.stages_locally())
    return encrypt_and_upload(from, to_side, to, keep_old_as, condition, failure);
  // Here `to` is the name given by the caller, and neither the upload condition nor keep_old_as
  // plays a part.
  return encrypt_local_file(from, to, failure);
}

}  // namespace KVO_Core
