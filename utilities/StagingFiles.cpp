#include "utilities/StagingFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

#include "utilities/Paths.h"

namespace Utilities::staging {

namespace {

std::size_t utf8_length(wchar_t c) {
  auto const code = static_cast<std::uint32_t>(c);
  return code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
}

// FNV-1a over the code points: two names that share the kept start still differ here.
std::wstring name_hash(std::wstring_view name) {
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : name) {
    hash ^= static_cast<std::uint32_t>(c);
    hash *= 1099511628211ull;
  }
  wchar_t text[17];
  std::swprintf(text, 17, L"%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A claimed file, and the descriptor it was made with until a writer takes it.
struct Claim {
  Made made;
  int fd = -1;
};

std::mutex claims_mutex;
std::map<std::string, Claim> claims;

// Whether the nearest folder above `path` that is there lies on `device`: a file missing from a
// folder of another file system (the bare mount point of a drive that is out) may still be on the
// drive it was made on.
bool on_device(std::filesystem::path const& path, dev_t device) {
  std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  struct stat st {};
  while (::stat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT || !folder.has_relative_path()) return false;
    folder = folder.parent_path();
  }
  return st.st_dev == device;
}

}  // namespace

bool staging_name(std::wstring_view name) {
  return name.size() >= SUFFIX.size() && name.substr(name.size() - SUFFIX.size()) == SUFFIX;
}

std::wstring staging_path(std::wstring const& destination) {
  std::size_t const slash = destination.rfind(L'/');
  std::size_t const start = slash == std::wstring::npos ? 0 : slash + 1;
  std::wstring_view const name = std::wstring_view(destination).substr(start);
  std::size_t bytes = 0;
  for (wchar_t c : name) bytes += utf8_length(c);
  if (bytes + SUFFIX.size() <= NAME_MAX) return destination + std::wstring(SUFFIX);
  std::wstring const tail = L"." + name_hash(name) + std::wstring(SUFFIX);
  // Cut at a whole character: a name that is not UTF-8 would be skipped by every walk.
  std::size_t kept = 0;
  std::size_t length = 0;
  while (kept < name.size() && length + utf8_length(name[kept]) + tail.size() <= NAME_MAX)
    length += utf8_length(name[kept++]);
  return destination.substr(0, start) + std::wstring(name.substr(0, kept)) + tail;
}

std::wstring free_staging_path(std::wstring const& destination) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::wstring const candidate =
        staging_path(attempt == 0 ? destination : destination + L"." + std::to_wstring(attempt));
    struct stat st {};
    if (::lstat(to_path(candidate).c_str(), &st) != 0 && errno == ENOENT) return candidate;
  }
  return {};
}

std::optional<Made> claim(std::filesystem::path const& path, bool kept_open) {
  int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int const error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
    return std::nullopt;
  }
  Made const made{st.st_dev, st.st_ino};
  if (!kept_open) ::close(fd);
  std::lock_guard const lock(claims_mutex);
  Claim& held = claims[path.string()];
  if (held.fd >= 0) ::close(held.fd);
  held = {made, kept_open ? fd : -1};
  return made;
}

bool release(std::filesystem::path const& path, Made made, bool remove) {
  {
    std::lock_guard const lock(claims_mutex);
    auto const found = claims.find(path.string());
    if (found != claims.end()) {
      if (found->second.fd >= 0) ::close(found->second.fd);
      claims.erase(found);
    }
  }
  if (!remove) return true;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT && on_device(path, made.device);
  // Something else under the name is not the file made here: it stays. Under a name that now
  // lies on another file system, the file made here may still be on its own.
  if (st.st_dev != made.device) return false;
  if (st.st_ino != made.inode) return true;
  return ::unlink(path.c_str()) == 0 || (errno == ENOENT && on_device(path, made.device));
}

bool carried_off(std::filesystem::path const& path, Made made) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT && on_device(path, made.device);
}

std::string identity_of(Made made) {
  return std::to_string(made.device) + ":" + std::to_string(made.inode);
}

int open_new(std::filesystem::path const& path, int flags, mode_t mode) {
  std::optional<Made> made;
  {
    std::lock_guard const lock(claims_mutex);
    auto const found = claims.find(path.string());
    if (found != claims.end()) {
      made = found->second.made;
      // The first writer takes the descriptor the file was made with: it was made empty,
      // for reading and writing.
      int const access = flags & O_ACCMODE;
      if (found->second.fd >= 0 && (flags & ~O_ACCMODE) == 0 &&
          (access == O_WRONLY || access == O_RDWR))
        return std::exchange(found->second.fd, -1);
    }
  }
  if (!made) return ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  int const again = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (again >= 0 && ::fstat(again, &st) == 0 && st.st_dev == made->device &&
      st.st_ino == made->inode && st.st_size == 0)
    return again;
  if (again >= 0) ::close(again);
  errno = EEXIST;
  return -1;
}

}  // namespace Utilities::staging
