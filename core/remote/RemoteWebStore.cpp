/*
 * Turns a web store's stat answer into SshFileInfo. When there is no entry, the result is
 * default-constructed with exists false. Exceptions from cloud_store pass through unchanged.
 */
#include "core/remote/RemoteWebStore.h"

#include "core/cloud/CloudStore.h"
#include "core/remote/SshFileInspector.h"

namespace KVO_Core::web_store {

namespace {

SshFileInfo info_of(std::optional<webdav::Entry> const& entry) {
  if (!entry) return {};
  // The same mtime fills both fields: once as ISO text through time_to_iso, once as raw seconds.
  return SshFileInfo{true, entry->size, time_to_iso(entry->mtime), entry->mtime, entry->is_dir};
}

}  // namespace

SshFileInfo inspect_file(SshAccount const& account, std::string const& path) {
  return info_of(cloud_store::stat(account, path));
}

SshFileInfo inspect_file_only(SshAccount const& account, std::string const& path) {
  return info_of(cloud_store::stat_file(account, path));
}

}  // namespace KVO_Core::web_store
