#include "platform/FolderEntries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/FileDescriptor.h"

namespace platform {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

FolderEntryKind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return FolderEntryKind::File;
  if (S_ISDIR(mode)) return FolderEntryKind::Directory;
  if (S_ISLNK(mode)) return FolderEntryKind::Link;
  return FolderEntryKind::Other;
}

FolderEntryKind kind_of(dirent const& e, int folder_fd) {
  switch (e.d_type) {
    case DT_REG:
      return FolderEntryKind::File;
    case DT_DIR:
      return FolderEntryKind::Directory;
    case DT_LNK:
      return FolderEntryKind::Link;
    case DT_UNKNOWN: {
      // Some file systems (and overlay mounts) leave the type to a look of its own.
      struct stat st {};
      if (fstatat(folder_fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return FolderEntryKind::Other;
      return kind_of_mode(st.st_mode);
    }
    default:
      return FolderEntryKind::Other;
  }
}

// Reads every entry of an open stream; the stream owns a descriptor of its own.
FolderEntries read_all(DIR* stream) {
  FolderEntries listing;
  int const fd = dirfd(stream);
  for (;;) {
    errno = 0;
    dirent const* e = readdir(stream);
    if (e == nullptr) {
      listing.error = errno;
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    listing.entries.push_back({std::move(name), kind_of(*e, fd)});
  }
  return listing;
}

FolderEntries from_descriptor(FileDescriptor fd) {
  if (!fd) return {{}, errno ? errno : EBADF};
  std::unique_ptr<DIR, DirCloser> stream(fdopendir(fd.get()));
  if (!stream) return {{}, errno};
  (void)fd.release();  // the stream closes it now
  return read_all(stream.get());
}

}  // namespace

FolderEntries list_folder(int folder_fd) {
  // A new open of the folder, not a dup: a dup would share the caller's reading position.
  return list_folder(".", folder_fd);
}

FolderEntries list_folder(std::string const& path, int at_fd) {
  return from_descriptor(
      FileDescriptor(openat(at_fd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

bool file_size_at(int folder_fd, std::string const& name, std::uint64_t& size) {
  struct stat st {};
  if (fstatat(folder_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool followed_kind_at(int folder_fd, std::string const& name, FolderEntryKind& kind) {
  struct stat st {};
  if (fstatat(folder_fd, name.c_str(), &st, 0) != 0) return false;
  kind = kind_of_mode(st.st_mode);
  return true;
}

}  // namespace platform
