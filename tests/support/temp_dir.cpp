/*
 * Shell and file helpers for tests: a temporary folder that removes itself, whole-file reads and
 * writes, and shell commands run for status or output. Objects that restore the environment or
 * umask when they end round them out.
 */
#include "support/temp_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path() / "pelli-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place and creates the folder with owner-only rights.
  if (!mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
  path_ = base;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders or immutable files behind; make them removable first.
  run("chattr -R -i '" + path_.string() + "' >/dev/null 2>&1; chmod -R u+rwx '" + path_.string() +
      "' >/dev/null 2>&1");
  // The error_code overload keeps the destructor from throwing; whatever cannot be removed stays.
  std::filesystem::remove_all(path_, ec);
}

void write_file(std::filesystem::path const& file, std::string const& content) {
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string read_file(std::filesystem::path const& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int run(std::string const& command) {
  int status = std::system(command.c_str());
  if (status == -1) return -1;
  // A command ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string run_output(std::string const& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The command's exit status is not looked at; only its output counts.
  pclose(p);
  return out;
}

std::string shell_quoted(std::string const& text) {
  std::string out = "'";
  // Each quote closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

ScopedEnv::ScopedEnv(char const* name, char const* value) : name_(name) {
  char const* old = std::getenv(name);
  had_ = old != nullptr;
  // The old value is copied now, since setenv may change what getenv pointed to.
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

unsigned mode_of(std::filesystem::path const& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ~0u;
  // 07777 keeps the setuid, setgid and sticky bits as well as the rwx bits.
  return st.st_mode & 07777;
}

}  // namespace test_support
