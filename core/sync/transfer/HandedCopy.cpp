/*
 * Stages a handed copy on a worker, withdraws it, and tells whether it may touch a state entry of
 * a given size and whether a failed staging should be repeated on the walk's thread.
 */
#include "core/sync/transfer/HandedCopy.h"

namespace KVO_Core {

namespace fsu = Utilities::FilesystemUtil;

void HandedCopy::stage() { staged = transfer.stage_apart(from, to, to_source, generation); }

bool HandedCopy::touches_size(std::uint64_t size) const {
  // copied_size counts only while records_candidate holds; remembered_size counts either way.
  return remembered_size == size || (records_candidate && copied_size == size);
}

bool HandedCopy::stage_again_here() const {
  // Only a Failed staging on a pair with a remote side qualifies, and then only for the connection
  // and login reasons listed.
  if (staged.outcome != StagedFile::Outcome::Failed || !either_remote) return false;
  switch (staged.failure.reason) {
    case fsu::server_connect_failed:
    case fsu::network_unavailable:
    case fsu::connection_timeout:
    case fsu::server_unavailable:
    case fsu::authentication_failed:
      return true;
    default:
      return false;
  }
}

bool HandedCopy::withdraw() { return transfer.withdraw_apart(to, staged, generation); }

}  // namespace KVO_Core
