/*
 * Drives tests/support/fake_phone.sh, one child process per call. Each exchange writes its request
 * bytes to a file named after the phone and a per-object call count. It then runs the script with
 * those file paths and flags, reads the reply file, and picks "key=value" words (handshake, peer,
 * seconds, reply) out of the script's output. The constructor runs the script's cert command once
 * and keeps its fingerprint word. calls_ is mutable so that const calls still get fresh file
 * names.
 */
#include "support/fake_phone.h"

#include <sstream>

#include "support/temp_dir.h"

namespace test_support {

namespace {

// Rooted at the source tree given at build time, so the script is found from any working folder.
std::string phone_script() {
  return std::string(PELLI_SOURCE_DIR) + "/tests/support/fake_phone.sh";
}

// The value after "key=" among the words of `out`.
std::string word_value(std::string const& out, std::string const& key) {
  // Splits on whitespace, and the first word that begins with "key=" wins; an absent key and an
  // empty value both give "". Example: out "handshake=ok peer=AB seconds=0.42" with key "peer"
  // gives "AB".
  std::istringstream words(out);
  for (std::string word; words >> word;)
    if (word.rfind(key + "=", 0) == 0) return word.substr(key.size() + 1);
  return {};
}

double seconds_in(std::string const& out) {
  std::string const value = word_value(out, "seconds");
  // -1 when the script printed no seconds word, the "not measured" value of Exchange::seconds;
  // std::stod throws on a value that is not a number.
  return value.empty() ? -1 : std::stod(value);
}

}  // namespace

FakePhone::FakePhone(std::filesystem::path dir, std::string const& name)
    : dir_(std::move(dir)), name_(name) {
  // Standard error is dropped; when the script prints no fingerprint word, fingerprint_ stays
  // empty, which is how callers see a failed certificate.
  fingerprint_ = word_value(run_output(phone_script() + " cert " + shell_quoted(dir_.string()) +
                                       " " + name + " 2>/dev/null"),
                            "fingerprint");
}

FakePhone::Exchange FakePhone::tls(std::uint16_t port, std::string const& request,
                                   Options const& options) const {
  // calls_ is incremented before use, so the first call of a phone "p" writes p-1.request and
  // p-1.reply, and no two calls share files.
  std::string const base = (dir_ / (name_ + "-" + std::to_string(++calls_))).string();
  write_file(base + ".request", request);
  std::string command = phone_script() + " tls --host " + options.host + " --port " +
                        std::to_string(port) + " --request " + shell_quoted(base + ".request") +
                        " --out " + shell_quoted(base + ".reply");
  if (options.certificate)
    command += " --cert " + shell_quoted((dir_ / (name_ + ".crt")).string()) + " --key " +
               shell_quoted((dir_ / (name_ + ".key")).string());
  if (options.tls12) command += " --tls12";
  if (options.idle) command += " --idle";
  if (options.trickle > 0) command += " --trickle " + std::to_string(options.trickle);
  // Always passed, so the script gets the Options default of 30 s when the caller set nothing.
  command += " --patience " + std::to_string(options.patience);
  if (!options.close_after.empty())
    command += " --close-after " + shell_quoted(options.close_after);
  std::string const out = run_output(command + " 2>/dev/null");
  Exchange exchange;
  // True only for the exact word "ok"; a missing word counts as a failed handshake.
  exchange.handshake = word_value(out, "handshake") == "ok";
  exchange.server_fingerprint = word_value(out, "peer");
  // The reply comes from the file the script wrote, while its output carries only the summary
  // words.
  exchange.reply = read_file(base + ".reply");
  exchange.seconds = seconds_in(out);
  return exchange;
}

FakePhone::Exchange FakePhone::raw_exchange(std::uint16_t port, std::string const& bytes) const {
  std::string const base = (dir_ / (name_ + "-" + std::to_string(++calls_))).string();
  write_file(base + ".request", bytes);
  std::string const out = run_output(phone_script() + " raw --port " + std::to_string(port) +
                                     " --request " + shell_quoted(base + ".request") + " --out " +
                                     shell_quoted(base + ".reply") + " 2>/dev/null");
  Exchange exchange;
  exchange.reply = read_file(base + ".reply");
  exchange.seconds = seconds_in(out);
  return exchange;
}

std::string FakePhone::discover(std::uint16_t port, std::string const& datagram,
                                std::string const& host, bool broadcast, double wait) const {
  std::string const base = (dir_ / (name_ + "-" + std::to_string(++calls_))).string();
  write_file(base + ".request", datagram);
  std::string const out = run_output(
      phone_script() + " discover --host " + host + " --port " + std::to_string(port) +
      " --request " + shell_quoted(base + ".request") + (broadcast ? " --broadcast" : "") +
      " --wait " + std::to_string(wait) + " 2>/dev/null");
  // Unlike word_value, this takes everything after the first "reply=" up to the end, blanks
  // included, with trailing newlines trimmed: "reply=none\n" gives "none". No "reply=" at all
  // gives "".
  auto const at = out.find("reply=");
  if (at == std::string::npos) return {};
  std::string reply = out.substr(at + 6);
  while (!reply.empty() && reply.back() == '\n') reply.pop_back();
  return reply;
}

}  // namespace test_support
