/* Loaded with LD_PRELOAD by tests that end a writer at a chosen step of replacing a file. For
 * the files whose path matches the glob in PELLI_KILL_PATH, PELLI_KILL_AT names the step:
 *   write    half of the first write's bytes are written, then the process is killed;
 *   fsync    killed before the first fsync of such a file;
 *   rename   killed before a rename onto such a path;
 *   renamed  killed right after a rename onto such a path.
 * PELLI_PAUSE_RENAME (seconds) instead sleeps before every rename onto such a path. Built by the
 * test that uses it with the system compiler; never linked into a test program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int matches(char const* path) {
  char const* pattern = getenv("PELLI_KILL_PATH");
  return pattern != NULL && path != NULL && fnmatch(pattern, path, 0) == 0;
}

static int fd_matches(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t const n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return matches(path);
}

static int step_is(char const* step) {
  char const* at = getenv("PELLI_KILL_AT");
  return at != NULL && strcmp(at, step) == 0;
}

ssize_t write(int fd, void const* buffer, size_t size) {
  ssize_t (*next)(int, void const*, size_t) =
      (ssize_t(*)(int, void const*, size_t))dlsym(RTLD_NEXT, "write");
  if (step_is("write") && size > 1 && fd_matches(fd)) {
    next(fd, buffer, size / 2);
    raise(SIGKILL);
  }
  return next(fd, buffer, size);
}

int fsync(int fd) {
  if (step_is("fsync") && fd_matches(fd)) raise(SIGKILL);
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

int rename(char const* from, char const* to) {
  if (matches(to)) {
    char const* pause = getenv("PELLI_PAUSE_RENAME");
    if (pause != NULL) sleep((unsigned)atoi(pause));
    if (step_is("rename")) raise(SIGKILL);
  }
  int (*next)(char const*, char const*) =
      (int (*)(char const*, char const*))dlsym(RTLD_NEXT, "rename");
  int const result = next(from, to);
  if (step_is("renamed") && matches(to)) raise(SIGKILL);
  return result;
}
