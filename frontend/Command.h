// The subcommands of the front end and what they share: the outcome of a command (success, a
// failure it explains, a usage mistake), its arguments, and printing through the catalogues.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "utilities/Logging.h"

namespace frontend {

inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// A mistake in the command line: the program prints the text and, unless `with_usage` is false
// (a mistake the text explains whole), the command's usage; exit 2.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(std::string const& text, bool with_usage = true)
      : std::runtime_error(text), with_usage(with_usage) {}
  bool with_usage;
};

// A failure explained to the user (already translated): printed on stderr, exit 1.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text from elsewhere (a file name, a stored message) as it is shown to people: control
// characters made visible, so that it cannot write lines of its own or drive the terminal.
std::string printable(std::string_view text);
std::string printable(std::wstring_view text);

// The translated message with its %1.. arguments, each made printable.
std::string text(char const* message_id, std::initializer_list<std::string> args = {});
// The form of the message for the count `n` ("1 error", "2 errors"): %1 is the count, `args`
// (made printable) are %2...
std::string text_n(char const* message_id, unsigned long long n,
                   std::initializer_list<std::string> args = {});
// Prints the translated message and a line feed on stdout.
void say(char const* message_id, std::initializer_list<std::string> args = {});
// A Failure of the translated message.
[[noreturn]] void fail(char const* message_id, std::initializer_list<std::string> args = {});
// What a command changed, said on stdout and kept in the log as the same line (Info).
void record(char const* message_id, std::initializer_list<std::string> args = {});
// A failure a command goes on after, said on stderr and kept in the log as the same line (Error).
void complain(char const* message_id, std::initializer_list<std::string> args = {});
// Writes the line to the service's log under this process's tag, opening the log first where
// nothing did yet (lines logged before are written then, in order).
void log_line(Utilities::LogLevel level, std::string const& line);

// A command's words after its name: options start with "--", take their value from the next
// word where the command says so, and may stand anywhere; "-h" is "--help"; "--" ends the
// options.
class Arguments {
 public:
  // `valued` names the options that take a value; every other "--" word is a flag.
  Arguments(std::vector<std::string> const& words, std::vector<std::string> const& valued);

  // Whether the flag was given (and marks it as known).
  bool flag(std::string const& name);
  // The option's value (the last one given); none when it was not given.
  std::optional<std::string> option(std::string const& name);
  // The option's value as a port (1-65535); UsageError for anything else.
  std::optional<std::uint16_t> port(std::string const& name);
  // The option's value as a positive number of seconds; UsageError for anything else.
  std::optional<std::chrono::seconds> seconds(std::string const& name);
  // Every value of an option that may be given more than once, in order.
  std::vector<std::string> values(std::string const& name);
  // The words that are no options, in order.
  std::vector<std::string> const& positionals() const { return positionals_; }
  // UsageError for an option no call above asked for, or when the positionals are fewer than
  // `least` or more than `most`.
  void finish(std::size_t least, std::size_t most);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> options_;
  std::vector<std::string> known_;
  std::vector<std::string> positionals_;
};

// A whole number from `least` to `most` written in decimal digits alone; none for any other word.
std::optional<std::uint64_t> whole_number(std::string_view word, std::uint64_t least,
                                          std::uint64_t most);

// A subcommand's row of the program's table: each command's file defines its own.
struct Command {
  char const* name;
  char const* summary_id;  // one line for the program's help
  char const* usage_id;    // the command's own help
  int (*run)(Arguments& args);
  std::vector<std::string> valued;  // options that take a value
};

// A second word of a command ("restore list", "key create") and what runs it.
struct Verb {
  char const* name;
  int (*run)(Arguments& args);
};

// Runs the verb the first positional word names; UsageError when there is none or it is unknown.
int run_verb(Arguments& args, std::initializer_list<Verb> verbs);

// Every subcommand, in the order the help lists them.
std::span<Command const* const> commands();

// The rows, one in each command's file. They are read from main() on only, after every file's
// objects are made.
extern Command const status_row;
extern Command const item_row;
extern Command const preview_row;
extern Command const run_row;
extern Command const restore_row;
extern Command const account_row;
extern Command const login_row;
extern Command const pair_row;
extern Command const device_row;
extern Command const key_row;
extern Command const host_key_row;
extern Command const webdav_root_row;

}  // namespace frontend
