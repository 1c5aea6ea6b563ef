#include "core/sync/decide/PairBytes.h"

#include <optional>

#include "core/remote/TransferFile.h"
#include "utilities/Paths.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

namespace {

// The file at path as a local file: itself on a side that compares content, else its bytes read
// into `copy`. False with `failed` filled when the read did not complete.
bool local_bytes(Place const& side, std::wstring const& path, std::optional<TransferFile>& copy,
                 std::wstring& local, PairBytes& failed) {
  if (side.compares_content()) {
    local = path;
    return true;
  }
  copy.emplace();
  local = Utilities::from_path(copy->path());
  CopyFailure failure;
  CopyResult const result = side.read_into(path, local, failure);
  if (result == CopyResult::Done) return true;
  fsu::FileInfoResult const reason =
      failure.reason == fsu::no_failure ? fsu::file_info_read_error : failure.reason;
  failed.comparison = {false, reason, path};
  failed.text =
      failure.message.empty() ? fsu::make_error_message(reason) + L": " + path : failure.message;
  return false;
}

}  // namespace

PairBytes compare_on_sides(Place const& source_side, std::wstring const& source,
                           Place const& target_side, std::wstring const& target) {
  PairBytes outcome;
  std::optional<TransferFile> source_copy;
  std::optional<TransferFile> target_copy;
  std::wstring local_source;
  std::wstring local_target;
  if (!local_bytes(source_side, source, source_copy, local_source, outcome) ||
      !local_bytes(target_side, target, target_copy, local_target, outcome))
    return outcome;
  outcome.comparison = fsu::compare_content(local_source, local_target);
  if (outcome.comparison.reason == fsu::no_failure) return outcome;
  // A local copy that cannot be read again is named by the file it was read from.
  if (outcome.comparison.path == local_source) outcome.comparison.path = source;
  if (outcome.comparison.path == local_target) outcome.comparison.path = target;
  outcome.text =
      fsu::make_error_message(outcome.comparison.reason) + L": " + outcome.comparison.path;
  return outcome;
}

}  // namespace KVO_Core
