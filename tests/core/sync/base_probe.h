// The seam of the engine tests below the item run: a job with no entries of its own whose shared
// operations (state keys, per-entry jobs, folder creation, name checks) a test calls directly.
#pragma once

#include "core/sync/SyncBase.h"

namespace engine_test {

class BaseProbe : public KVO_Core::SyncBase {
 public:
  using SyncBase::SyncBase;
  void operator()() override {}

  using SyncBase::create_target_dir_if_not_exist;
  using SyncBase::skip_undecodable;
  using SyncBase::state_key;
  using SyncBase::sync_file;
};

}  // namespace engine_test
