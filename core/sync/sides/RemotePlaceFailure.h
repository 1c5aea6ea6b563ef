// What the remote place's looks and changes share: the failure the dispatch left behind.
#pragma once

#include "core/remote/RemoteOps.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core::remote_place {

// The dispatch's reason for the failure just seen, with its text where it has one; 0 when it
// left none.
inline FailureLeft taken_failure() {
  FailureLeft left = ssh_take_failure();
  if (left.reason == Utilities::FilesystemUtil::unknown_error) return {};
  return left;
}

}  // namespace KVO_Core::remote_place
