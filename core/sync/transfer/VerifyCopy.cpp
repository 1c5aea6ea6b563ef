// The verification of a staged copy: the bytes read back, or what the destination's side shows
// of what arrived, against the source as it was seen before the copy.
#include <filesystem>

#include "core/crypto/Age.h"
#include "core/crypto/TargetEncryption.h"
#include "core/sync/transfer/FileTransfer.h"
#include "core/sync/transfer/Staging.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

void FileTransfer::verify_staged(std::wstring const& from, std::wstring const& to,
                                 std::wstring const& written, bool listed_only, bool back,
                                 StagedFile& staged) {
  Place const& to_side = side_of(to);
  // A read that succeeded brought the whole file with its time: what arrived is the source as
  // it stood when read.
  if (listed_only) {
    staged.source_seen = to_side.observe(written);
    if (!staged.source_seen) {
      staged.outcome = StagedFile::Outcome::Unverified;
      staged.fault = fsu::file_size_mismatch;
      return;
    }
  }
  // The bytes read back from the staging file equal those read from the source: with the
  // source still as compared, that is the verification.
  std::optional<ObservedFile> const& source_seen = staged.source_seen;
  bool const verified =
      staged.staging && staged.staging->copy().verified && source_seen &&
      source_seen->size == static_cast<std::uint64_t>(staged.staging->copy().source_status.st_size);
  staged.fault = verified ? source_change(from, source_seen)
                          : copy_fault(from, written, source_seen,
                                       to_side.stages_locally() ? nullptr : &staged.target_seen);
  staged.outcome = staged.fault ? StagedFile::Outcome::Unverified : StagedFile::Outcome::Staged;
  if (staged.outcome == StagedFile::Outcome::Staged && staged.staging) {
    give_rights_and_time(from, to, staged, back);
    settle_written(to, staged);
  }
}

fsu::FileInfoResult FileTransfer::copy_fault(std::wstring const& from, std::wstring const& to,
                                             std::optional<ObservedFile> const& source_seen,
                                             std::optional<ObservedFile>* looked) const {
  Place const& from_side = side_of(from);
  Place const& to_side = side_of(to);
  bool const by_content = from_side.compares_content() && to_side.compares_content();
  // An upload whose answer proved its size needs no look at what arrived; its time is not
  // compared here.
  std::optional<std::uint64_t> const proved = by_content ? std::nullopt : to_side.written_size(to);
  std::optional<ObservedFile> const written =
      proved ? std::optional(ObservedFile{*proved, {}})
             : (by_content ? std::nullopt : to_side.observe(to));
  if (looked && !proved) *looked = written;
  // A download that arrived with the size and time compared read the source as compared: the
  // store's answer to the read says so without another look.
  bool const as_compared = !from_side.compares_content() && to_side.stages_locally() &&
                           !flags_.encryptTarget && written && source_seen &&
                           !observed_differs(*source_seen, *written);
  if (!as_compared)
    if (fsu::FileInfoResult const changed = source_change(from, source_seen)) return changed;
  if (!by_content) {
    if (!written) return source_seen ? fsu::file_size_mismatch : fsu::no_failure;
    if (!source_seen) return fsu::no_failure;
    std::uint64_t const expected =
        flags_.encryptTarget ? age::encrypted_size(source_seen->size) : source_seen->size;
    return written->size == expected ? fsu::no_failure : fsu::file_size_mismatch;
  }
  if (flags_.encryptTarget) return encrypted_copy_fault(from, to);
  if (fsu::files_equal(from, to)) return fsu::no_failure;
  std::error_code ignored;
  auto const from_size = std::filesystem::file_size(Utilities::to_path(from), ignored);
  auto const to_size = std::filesystem::file_size(Utilities::to_path(to), ignored);
  return from_size == to_size ? fsu::checksum_mismatch : fsu::file_size_mismatch;
}

fsu::FileInfoResult FileTransfer::source_change(
    std::wstring const& from, std::optional<ObservedFile> const& source_seen) const {
  if (!source_seen) return fsu::no_failure;
  std::optional<ObservedFile> const now = side_of(from).observe(from);
  return !now || observed_differs(*source_seen, *now) ? fsu::source_file_changed : fsu::no_failure;
}

fsu::FileInfoResult FileTransfer::encrypted_copy_fault(std::wstring const& from,
                                                       std::wstring const& to) const {
  std::error_code from_error;
  std::error_code to_error;
  auto const plain = Utilities::to_path(from);
  auto const encrypted = Utilities::to_path(to);
  auto const from_size = std::filesystem::file_size(plain, from_error);
  auto const to_size = std::filesystem::file_size(encrypted, to_error);
  if (from_error || to_error || to_size != age::encrypted_size(from_size))
    return fsu::file_size_mismatch;
  auto const [equal, decided] = target_encryption::holds(encrypted, plain);
  return decided && !equal ? fsu::checksum_mismatch : fsu::no_failure;
}

}  // namespace KVO_Core
