/*
 * Turns message ids into translated, escaped lines sent to stdout, stderr or the log, and parses a
 * command's words into options and positionals. A command builds one Arguments, asks for each flag
 * and option it accepts, which marks that name as known, and then calls finish, which refuses
 * anything it never asked for. run_verb dispatches on the first positional and passes the same
 * Arguments on, so a verb's own words start at index 1.
 */
#include "frontend/Command.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <utility>
#include <vector>

#include "utilities/EscapedText.h"
#include "utilities/Placeholders.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace frontend {

std::string printable(std::string_view text) { return Utilities::escaped_text(text); }

std::string printable(std::wstring_view text) {
  return Utilities::util::wstring_to_string(Utilities::escaped_text(text));
}

// Each argument is escaped before substitution, so a name holding a line feed cannot break the
// line; the catalogue's own text is used as it stands.
std::string text(char const* message_id, std::initializer_list<std::string> args) {
  std::vector<std::string> shown;
  shown.reserve(args.size());
  for (std::string const& arg : args) shown.push_back(printable(arg));
  return Utilities::translation::substituted_from(
      Utilities::translation::translate_utf8(message_id), shown);
}

std::string text_n(char const* message_id, unsigned long long n,
                   std::initializer_list<std::string> args) {
  // The count takes %1, so the first of args becomes %2; the count also picks the plural form.
  std::vector<std::string> shown{std::to_string(n)};
  for (std::string const& arg : args) shown.push_back(printable(arg));
  return Utilities::translation::substituted_from(
      Utilities::translation::plural_form_utf8(message_id, n), shown);
}

void say(char const* message_id, std::initializer_list<std::string> args) {
  std::printf("%s\n", text(message_id, args).c_str());
}

void fail(char const* message_id, std::initializer_list<std::string> args) {
  throw Failure(text(message_id, args));
}

void record(char const* message_id, std::initializer_list<std::string> args) {
  std::string const line = text(message_id, args);
  std::printf("%s\n", line.c_str());
  log_line(Utilities::LogLevel::Info, line);
}

void complain(char const* message_id, std::initializer_list<std::string> args) {
  std::string const line = text(message_id, args);
  std::fprintf(stderr, "%s\n", line.c_str());
  log_line(Utilities::LogLevel::Error, line);
}

void log_line(Utilities::LogLevel level, std::string const& line) {
  Utilities::Logging& logger = Utilities::Logging::instance();
  logger.open_file();
  logger.log(level, line);
}

Arguments::Arguments(std::vector<std::string> const& words,
                     std::vector<std::string> const& valued) {
  bool options_end = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string const& word = words[i];
    // The short form people type first.
    if (!options_end && word == "-h") {
      options_.emplace_back("help", std::nullopt);
      continue;
    }
    // Words shorter than three characters, such as "-x" or "--", are never options; the first "--"
    // alone switches option parsing off, and a later "--" becomes a positional.
    if (options_end || word.size() < 3 || word.rfind("--", 0) != 0) {
      if (word == "--" && !options_end) {
        options_end = true;
        continue;
      }
      positionals_.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    std::optional<std::string> value;
    // An "=" always supplies the value, even for a flag (which flag() then refuses) and even when
    // empty: "--user=" gives an empty value.
    if (auto const equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (std::find(valued.begin(), valued.end(), name) != valued.end()) {
      // A valued option as the last word has nothing to take; otherwise the next word is consumed
      // as its value even when it starts with "--".
      if (i + 1 == words.size()) throw UsageError(text("fe_option_needs_value", {"--" + name}));
      value = words[++i];
    }
    options_.emplace_back(name, value);
  }
}

bool Arguments::flag(std::string const& name) {
  known_.push_back(name);
  for (auto const& [key, value] : options_)
    if (key == name) {
      // A flag written as "--name=value" is refused rather than having its value ignored.
      if (value) throw UsageError(text("fe_option_takes_no_value", {"--" + name}));
      return true;
    }
  return false;
}

std::optional<std::string> Arguments::option(std::string const& name) {
  std::vector<std::string> given = values(name);
  if (given.empty()) return std::nullopt;
  // The last occurrence wins: "--port 22 --port 2222" gives "2222".
  return std::move(given.back());
}

std::optional<std::uint16_t> Arguments::port(std::string const& name) {
  std::optional<std::string> const given = option(name);
  if (!given) return std::nullopt;
  // "0", "65536" and "22a" are refused; "022" parses as 22.
  auto const number = whole_number(*given, 1, 65535);
  if (!number) throw UsageError(text("fe_bad_port", {*given}));
  return static_cast<std::uint16_t>(*number);
}

std::optional<std::chrono::seconds> Arguments::seconds(std::string const& name) {
  std::optional<std::string> const given = option(name);
  if (!given) return std::nullopt;
  // Bounded so that a deadline this far ahead still fits the clocks.
  auto const number = whole_number(*given, 1, INT_MAX);
  if (!number) throw UsageError(text("fe_bad_timeout", {*given}));
  return std::chrono::seconds(*number);
}

std::vector<std::string> Arguments::values(std::string const& name) {
  known_.push_back(name);
  std::vector<std::string> found;
  for (auto const& [key, value] : options_)
    if (key == name) {
      // A bare option reaches here only when its name is missing from the command's valued list.
      if (!value) throw UsageError(text("fe_option_needs_value", {"--" + name}));
      found.push_back(*value);
    }
  return found;
}

void Arguments::finish(std::size_t least, std::size_t most) {
  // Unknown options are reported before the positional count is checked, and only the first of
  // them.
  for (auto const& [key, value] : options_)
    if (std::find(known_.begin(), known_.end(), key) == known_.end())
      throw UsageError(text("fe_unknown_option", {"--" + key}));
  if (positionals_.size() < least) throw UsageError(text("fe_missing_argument"));
  // The message names the first surplus word: with most 2 and positionals a b c d it names c.
  if (positionals_.size() > most) throw UsageError(text("fe_extra_argument", {positionals_[most]}));
}

std::optional<std::uint64_t> whole_number(std::string_view word, std::uint64_t least,
                                          std::uint64_t most) {
  std::uint64_t number = 0;
  // from_chars refuses signs and leading spaces and reports a value past the uint64 range as an
  // error; the end check refuses trailing text such as "12s".
  auto const [end, ec] = std::from_chars(word.data(), word.data() + word.size(), number);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size() || number < least ||
      number > most)
    return std::nullopt;
  return number;
}

int run_verb(Arguments& args, std::initializer_list<Verb> verbs) {
  if (args.positionals().empty()) throw UsageError(text("fe_missing_argument"));
  // The verb word stays among the positionals, so each verb counts it in finish: account add takes
  // 3, the verb and two more.
  std::string const& word = args.positionals()[0];
  for (Verb const& verb : verbs)
    if (word == verb.name) return verb.run(args);
  throw UsageError(text("fe_unknown_subcommand", {word}));
}

}  // namespace frontend
