// Lists one folder of this machine in a single pass over its entries: each name as its raw
// bytes, with the kind the listing gives (looked up, link not followed, only where the file
// system does not say). "." and ".." are left out. The one place a local folder is read as a
// list of entries; callers decide what a name means.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

enum class FolderEntryKind { File, Directory, Link, Other };

struct FolderEntry {
  std::string name;  // raw bytes, as the file system holds them
  FolderEntryKind kind = FolderEntryKind::Other;
};

struct FolderEntries {
  std::vector<FolderEntry> entries;
  // 0 when the whole folder was read; else the errno that ended the listing (what was read
  // before it is kept, but the listing is not complete).
  int error = 0;
};

// The folder open at `folder_fd` (the descriptor stays the caller's and is not moved).
FolderEntries list_folder(int folder_fd);
// The folder at `path` (relative paths resolve against `at_fd`, AT_FDCWD by default).
FolderEntries list_folder(std::string const& path, int at_fd = -100 /* AT_FDCWD */);

// Size of a regular file `name` in the folder open at `folder_fd`, link not followed; none
// (false) when it cannot be read.
bool file_size_at(int folder_fd, std::string const& name, std::uint64_t& size);

// The kind of what `name` (relative to the folder open at `folder_fd`, or AT_FDCWD) leads to,
// links followed to their end; none (false) when it leads nowhere or cannot be looked at.
bool followed_kind_at(int folder_fd, std::string const& name, FolderEntryKind& kind);

}  // namespace platform
