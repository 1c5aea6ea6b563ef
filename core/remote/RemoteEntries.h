// What the remote operations give and take besides paths: the entries of a listing, what stands
// at a path, and the rights a folder is made with.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "utilities/Util.h"

namespace KVO_Core {

// One entry of a remote listing; a link is only is_link; other kinds have all three false.
struct SshDirEntry {
  std::wstring name;
  bool is_dir = false;
  bool is_file = false;
  bool is_link = false;
  std::uint64_t size = 0;
  // Of a file whose store lists the time that a look at it gives (Unix seconds); else none.
  std::optional<std::int64_t> mtime;
};

struct SshLinkInfo {
  bool exists = false;
  bool is_link = false;
  bool is_dir = false;
  bool target_is_dir = false;
  std::wstring target;  // the link text; empty when unreadable or not a link
  bool resolves = false;
};

struct SshFileInfo {
  bool exists = false;
  std::uint64_t size = 0;
  std::string mtime_text;  // ISO text
  std::int64_t mtime = 0;  // whole seconds since the Unix epoch
  bool is_dir = false;     // a folder (or a link to one) stands at the path, no file
};

// Thrown by the walks when a remote listing failed (already logged and reported by the listing),
// so that nothing below that folder counts as gone.
class RemoteListingFailed : public std::runtime_error {
 public:
  explicit RemoteListingFailed(std::wstring const& path)
      : std::runtime_error(Utilities::util::wstring_to_string(path)) {}
};

// The rights a folder is made with on an SFTP server: `bits` as the server's umask leaves them,
// or, when exact, `bits` set on the folder once it was made private. Web stores keep none.
struct FolderMode {
  std::uint32_t bits = 0755;
  bool exact = false;
};

}  // namespace KVO_Core
