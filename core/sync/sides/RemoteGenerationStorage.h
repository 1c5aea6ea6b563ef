// The generations of files on a remote account (an account name, a colon and a path). Remote
// listing failures throw as the remote listing does.
#pragma once

#include <string>

#include "core/versions/GenerationStorage.h"

namespace KVO_Core {

class RemotePlace;

class RemoteGenerationStorage final : public generations::Storage {
 public:
  // The generations of the place's files, asked of the place's backend.
  explicit RemoteGenerationStorage(RemotePlace const& place) : place_(place) {}

  std::wstring root_of(std::wstring const& configured) const override;
  // Without any "/", the account's home folder ("name:").
  std::wstring holder_of(std::wstring const& path) const override;
  // The account's home folder ("name:") stays as it is.
  std::wstring prefix_of(std::wstring const& folder) const override;
  generations::Folder list(std::wstring const& folder) const override;
  bool is_folder(std::wstring const& path) const override;
  // As the holder's listing tells it.
  std::optional<std::uint64_t> file_size(std::wstring const& path,
                                         generations::Folder const& holder) const override;
  bool remove_file(std::wstring const& path) const override;

 private:
  RemotePlace const& place_;
};

}  // namespace KVO_Core
