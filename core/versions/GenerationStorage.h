// The side a file's generations lie on, as far as keeping them asks of it: a folder's names,
// whether a path is a folder, and removing a file. The local side is here; a remote one comes
// from the caller.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace KVO_Core::generations {

// One folder's entries.
struct Folder {
  std::set<std::wstring> names;          // every entry, any kind
  std::vector<std::wstring> subfolders;  // real folders (not links), listing order
  // The sizes of files and links where the listing tells them (remote sides).
  std::map<std::wstring, std::uint64_t> sizes;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // An item's configured target path as this side addresses it.
  virtual std::wstring root_of(std::wstring const& configured) const = 0;
  // The folder that holds path: through its last "/", else the side's own starting folder.
  virtual std::wstring holder_of(std::wstring const& path) const = 0;
  // A folder written so that an entry's name appended to it gives the entry's path.
  virtual std::wstring prefix_of(std::wstring const& folder) const = 0;
  // The folder's entries except "." and "..".
  virtual Folder list(std::wstring const& folder) const = 0;
  // Whether the path is a folder; false on failure.
  virtual bool is_folder(std::wstring const& path) const = 0;
  // The size of the file or link at path, which lies in the folder `holder` lists; none when
  // anything else or nothing stands there, or when that cannot be told.
  virtual std::optional<std::uint64_t> file_size(std::wstring const& path,
                                                 Folder const& holder) const = 0;
  // Whether the file was removed; a folder at the path is never removed.
  virtual bool remove_file(std::wstring const& path) const = 0;
};

// Local paths. An unreadable folder lists as empty, a failure while stepping through it as the
// names so far.
class LocalStorage final : public Storage {
 public:
  std::wstring root_of(std::wstring const& configured) const override;
  std::wstring holder_of(std::wstring const& path) const override;
  std::wstring prefix_of(std::wstring const& folder) const override;
  Folder list(std::wstring const& folder) const override;
  bool is_folder(std::wstring const& path) const override;
  // Looked up afresh: a local listing tells no sizes.
  std::optional<std::uint64_t> file_size(std::wstring const& path, Folder const&) const override;
  bool remove_file(std::wstring const& path) const override;
};

}  // namespace KVO_Core::generations
