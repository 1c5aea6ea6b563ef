/*
 * Builds mount fixtures. Each one first enters the process's private mount namespace, then mounts
 * a tmpfs directly with mount(2), or a FAT or ext4 image through shell tools. Each destructor
 * lazily detaches only what its constructor mounted. ScopedExt4 tracks mounted_, so that unplug,
 * plug_in, yank and plug_in_after_yank can follow each other without two live mounts of one image.
 * run_as_nobody and fill_up produce permission and full-disk conditions.
 */
#include "support/scoped_mount.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace test_support {

std::string private_mount_namespace() {
  // The lambda runs once, thread-safely; every later call returns the same text, a failure
  // included.
  static std::string const result = [] {
    if (::unshare(CLONE_NEWNS) != 0)
      return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
    // Without this, mounts would still propagate back to the shared parent namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("cannot make mounts private: ") + std::strerror(errno);
    return std::string();
  }();
  return result;
}

ScopedTmpfs::ScopedTmpfs(std::filesystem::path dir, std::string const& options)
    : dir_(std::move(dir)) {
  error_ = private_mount_namespace();
  if (!ok()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  unsigned long flags = 0;
  std::string data = options;
  // Only a leading "ro" becomes MS_RDONLY and the rest passes on as tmpfs data: "ro,size=64k"
  // gives data "size=64k", "ro" gives "", and "rofoo" is passed whole.
  if (data == "ro" || data.rfind("ro,", 0) == 0) {
    flags |= MS_RDONLY;
    data = data.size() > 2 ? data.substr(3) : "";
  }
  // "pelli-test" is the source the mount table shows for this mount, as the mount table test
  // checks.
  if (::mount("pelli-test", dir_.c_str(), "tmpfs", flags, data.c_str()) != 0)
    error_ = "cannot mount a tmpfs on " + dir_.string() + ": " + std::strerror(errno);
}

ScopedTmpfs::~ScopedTmpfs() {
  if (ok()) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool ScopedTmpfs::remount(std::string const& options) {
  unsigned long flags = MS_REMOUNT;
  // Only the exact text "ro" sets read-only; any other text remounts read-write, and no option
  // data is passed.
  if (options == "ro") flags |= MS_RDONLY;
  return ::mount("pelli-test", dir_.c_str(), "tmpfs", flags, nullptr) == 0;
}

ScopedFuseFat::ScopedFuseFat(std::filesystem::path dir) : dir_(std::move(dir)) {
  error_ = private_mount_namespace();
  if (!error_.empty()) return;
  std::filesystem::create_directories(dir_);
  // The image lies beside the mount point, in its parent folder.
  std::filesystem::path const image = dir_.parent_path() / "fat.img";
  std::string const command = "truncate -s 8M '" + image.string() + "' && mkfs.vfat '" +
                              image.string() + "' >/dev/null && fusefat -o rw+ '" + image.string() +
                              "' '" + dir_.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) error_ = "cannot mount a FAT image with fusefat";
}

ScopedFuseFat::~ScopedFuseFat() {
  if (error_.empty()) ::umount2(dir_.c_str(), MNT_DETACH);
}

ScopedExt4::ScopedExt4(std::filesystem::path dir) : dir_(std::move(dir)) {
  error_ = private_mount_namespace();
  if (!error_.empty()) return;
  std::filesystem::create_directories(dir_);
  std::string const command = "truncate -s 16M '" + image().string() + "' && mkfs.ext4 -q -F '" +
                              image().string() + "' >/dev/null 2>&1";
  // By short-circuit, plug_in is tried only when the image was made.
  if (std::system(command.c_str()) != 0 || !plug_in())
    error_ = "cannot mount an ext4 image on a loop device";
}

ScopedExt4::~ScopedExt4() {
  // A lazy unmount frees the loop device once the last file on it is closed.
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::filesystem::path ScopedExt4::image() const {
  // Example: dir /tmp/x/drive gives /tmp/x/drive.ext4.
  return dir_.parent_path() / (dir_.filename().string() + ".ext4");
}

bool ScopedExt4::unplug() {
  // Not lazily: the image is mounted again later, and two mounts of it must never live at once.
  for (int tries = 0; mounted_ && tries < 200; ++tries) {
    if (::umount2(dir_.c_str(), 0) == 0) mounted_ = false;
    if (mounted_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !mounted_;
}

bool ScopedExt4::plug_in() {
  std::string const command =
      "mount -o loop '" + image().string() + "' '" + dir_.string() + "' >/dev/null 2>&1";
  // Does nothing when already mounted, so a second call cannot stack a second mount.
  mounted_ = mounted_ || std::system(command.c_str()) == 0;
  return mounted_;
}

bool ScopedExt4::yank() {
  if (!mounted_) return false;
  std::string const command = "xfs_io -x -c shutdown '" + dir_.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return false;
  // mounted_ stays true when even the lazy unmount fails.
  mounted_ = ::umount2(dir_.c_str(), MNT_DETACH) != 0;
  return !mounted_;
}

bool ScopedExt4::plug_in_after_yank() {
  // The detached mount lives on while a file on it is open: two mounts of one image never.
  std::string const in_use = "losetup -j '" + image().string() + "' | grep -q .";
  // losetup -j lists loop devices backed by the image, and grep -q . succeeds on any line; the
  // wait lasts about 10 s at most.
  for (int tries = 0; tries < 200 && std::system(in_use.c_str()) == 0; ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (std::system(in_use.c_str()) == 0) return false;
  std::string const repair = "e2fsck -fy '" + image().string() + "' >/dev/null 2>&1";
  // 0: clean, 1: repaired.
  if (int const status = std::system(repair.c_str()); status != 0 && WEXITSTATUS(status) > 1)
    return false;
  return plug_in();
}

int run_as_nobody(std::function<int()> const& job) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Groups and gid are dropped before the uid, because once the uid is 65534 the child no longer
    // has the privilege to change them. A failure exits 255, the same code as a job that returns
    // 255.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(255);
    ::_exit(job());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child ended by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void fill_up(std::filesystem::path const& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::vector<char> block(4096, 'x');
  // Whole blocks until a write returns 0 or fails, typically for lack of space; then single bytes
  // use up whatever space is left.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // The last page may still take a few bytes.
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

}  // namespace test_support
