#include "core/cloud/WebStore.h"

#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

bool WebStore::holds_name(std::string_view name) const {
  return Utilities::FilesystemUtil::one_entry_name(name);
}

bool WebStore::abort_upload(SshAccount const&, std::string const&, std::string const&) const {
  return false;
}

bool WebStore::abort_uploads_of(SshAccount const&, std::string const&) const { return false; }

}  // namespace KVO_Core
