/*
 * Decides whether a name fits one folder entry, using a different name check when the store
 * refuses backslashes.
 */
#include "core/remote/StoreFeatures.h"

#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

bool StoreFeatures::holds_name(std::string_view name) const {
  return backslash_in_names ? Utilities::FilesystemUtil::one_entry_name(name)
                            : Utilities::FilesystemUtil::plain_entry_name(name);
}

}  // namespace KVO_Core
