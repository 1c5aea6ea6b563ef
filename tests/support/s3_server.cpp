/*
 * Gives each process one S3 server through shared(). The constructor first tries take_slot(),
 * which borrows a server from the run's pool under PELLI_BINARY_DIR and holds that slot's flock
 * for the life of the process. Otherwise it starts a private server in a fresh temporary folder,
 * which the destructor stops and removes. Both paths parse the script's "name=value" output with
 * read_credentials. The control methods then call curl on the /kvo-test/ routes of endpoint_.
 */
#include "support/s3_server.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "support/temp_dir.h"

namespace test_support {

namespace {

std::string script() { return std::string(PELLI_SOURCE_DIR) + "/tests/support/s3_server.sh"; }

// The folder of the test run's pool of servers.
std::filesystem::path run_dir() { return std::filesystem::path(PELLI_BINARY_DIR) / "s3-server"; }

// Enough for any number of tests side by side; past it a test starts a server of its own.
constexpr int max_slots = 64;

// Percent-encodes every byte outside A-Z, a-z, 0-9 and "-._~" with uppercase hex, byte by byte, so
// each byte of a multibyte UTF-8 character is encoded. Example: "a b/c" gives "a%20b%2Fc".
std::string query_encoded(std::string const& text) {
  static char const digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

S3Server& S3Server::shared() {
  // A function-local static: built on the first call and destroyed at process exit, which is when
  // a private server is stopped.
  static S3Server server;
  return server;
}

S3Server::S3Server() {
  if (take_slot()) return;
  // mkdtemp fills in the XXXXXX in place, which data() allows because a std::string's buffer is
  // writable since C++17.
  std::string base = std::filesystem::temp_directory_path() / "pelli-s3-XXXXXX";
  if (!mkdtemp(base.data())) {
    problem_ = "mkdtemp failed";
    return;
  }
  dir_ = base;
  std::string const out = run_output(script() + " start " + shell_quoted(dir_) + " 2>&1");
  if (!read_credentials(out)) problem_ = "the S3 server did not start: " + out;
}

bool S3Server::take_slot() {
  // The pool is used only while its "open" marker exists; without it every process starts its own
  // server.
  if (!std::filesystem::exists(run_dir() / "open")) return false;
  for (int slot = 0; slot < max_slots; ++slot) {
    std::filesystem::path const dir = run_dir() / ("slot-" + std::to_string(slot));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    int const fd = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // A slot whose lock file cannot be opened is passed over.
    if (fd < 0) continue;
    // Held until this process ends: no other test sends its requests to this server meanwhile.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // The lock is kept even if the slot's server then fails to start, and true is still returned,
    // so the failure shows as problem_ and no private server is tried.
    slot_lock_ = fd;
    std::istringstream words(read_file(dir / "s3.pid"));
    int pid = 0;
    words >> pid;
    // kill with signal 0 only tests that the pid exists; a live server whose credentials file
    // parses is reused.
    if (pid > 0 && ::kill(pid, 0) == 0 && read_credentials(read_file(dir / "credentials")))
      return true;
    // The slot's server is started here and left running for the tests after this one; the
    // run's cleanup stops it.
    std::string const out = run_output(script() + " slot " + shell_quoted(run_dir().string()) +
                                       " " + shell_quoted(dir.string()) + " 2>&1");
    if (!read_credentials(out)) problem_ = "the S3 server did not start: " + out;
    return true;
  }
  // All 64 slots busy or unusable: the constructor falls back to a private server.
  return false;
}

S3Server::~S3Server() {
  // Closing the descriptor releases the slot's flock.
  if (slot_lock_ >= 0) ::close(slot_lock_);
  // A pooled server is left running for later tests.
  if (dir_.empty()) return;
  run(script() + " stop " + shell_quoted(dir_));
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool S3Server::read_credentials(std::string const& text) {
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    std::size_t const eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string const name = word.substr(0, eq), value = word.substr(eq + 1);
    if (name == "endpoint") endpoint_ = value;
    if (name == "access_key") access_key_ = value;
    if (name == "secret_key") secret_key_ = value;
    if (name == "region") region_ = value;
  }
  // Endpoint and both keys are required, region is optional; clearing endpoint_ makes started()
  // false. Fields set by an earlier call are not reset here.
  if (endpoint_.empty() || access_key_.empty() || secret_key_.empty()) endpoint_.clear();
  return started();
}

std::string S3Server::new_bucket() const {
  static std::atomic<int> counter{0};
  // The pid plus a process-wide atomic counter keeps names apart between processes that run at
  // once and between threads: "kvo-1234-0", then "kvo-1234-1".
  std::string const name =
      "kvo-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  // Errors are silent (curl -f with output discarded), and the name is returned either way.
  run("curl -sf -X POST " + shell_quoted(endpoint_ + "/kvo-test/bucket/" + name) + " >/dev/null");
  return name;
}

void S3Server::put_object(std::string const& bucket, std::string const& key,
                          std::string const& content) const {
  TempDir scratch;
  // The body goes through a file and --data-binary, so its bytes are sent unaltered instead of
  // passing through the shell command line.
  write_file(scratch / "body", content);
  run("curl -sf -X POST --data-binary @" + shell_quoted((scratch / "body").string()) + " " +
      shell_quoted(endpoint_ + "/kvo-test/object/" + bucket + "?key=" + query_encoded(key)) +
      " >/dev/null");
}

void S3Server::put_empty_objects(std::string const& bucket, std::string const& prefix,
                                 int count) const {
  run("curl -sf -X POST " +
      shell_quoted(endpoint_ + "/kvo-test/objects/" + bucket + "?prefix=" + query_encoded(prefix) +
                   "&count=" + std::to_string(count)) +
      " >/dev/null");
}

int S3Server::open_uploads(std::string const& bucket) const {
  std::string const out =
      run_output("curl -sf " + shell_quoted(endpoint_ + "/kvo-test/uploads/" + bucket));
  // -1 when curl failed or printed nothing; std::stoi throws on output that is not a number.
  return out.empty() ? -1 : std::stoi(out);
}

void S3Server::set_faults(std::string const& bucket, std::string const& rules_json) const {
  run("curl -sf -X POST --data-binary " + shell_quoted(rules_json) + " " +
      shell_quoted(endpoint_ + "/kvo-test/faults/" + bucket) + " >/dev/null");
}

std::string S3Server::log(std::string const& bucket) const {
  return run_output("curl -sf " + shell_quoted(endpoint_ + "/kvo-test/log/" + bucket));
}

}  // namespace test_support
