// The seam of the engine tests below the item run: a pass with no walk of its own whose shared
// operations (state keys, per-entry jobs, folder creation, name checks) a test calls directly.
#pragma once

#include <string>

#include "core/sync/common/EntryNames.h"
#include "core/sync/file/SyncFile.h"
#include "core/sync/pass/PassContext.h"

namespace engine_test {

class BaseProbe : public KVO_Core::PassContext {
 public:
  using PassContext::PassContext;

  bool create_target_dir_if_not_exist(std::wstring const& directory) const {
    return KVO_Core::create_target_dir_if_not_exist(*this, directory);
  }
  static bool skip_undecodable(std::string const& name, std::wstring const& directory) {
    return KVO_Core::skip_undecodable(name, directory);
  }
  std::wstring state_key(std::wstring const& path) const {
    return KVO_Core::state_key(*this, path);
  }
  void sync_file(std::wstring const& source, std::wstring const& target,
                 std::wstring const& wildcard) {
    KVO_Core::sync_file(*this, source, target, wildcard);
  }
};

}  // namespace engine_test
