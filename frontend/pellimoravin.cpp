// The front end's process entry: picks the subcommand, answers --help and --version, and turns
// a command's outcome into the exit status (0 done, 1 a failure it explained, 2 a usage error).
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "core/cloud/oauth/AccessToken.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "platform/CoreDumps.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace {

inline constexpr char const* DEFAULT_LOCALES[] = {"de_DE.UTF-8", "de_DE", "de"};

void print_program_help() {
  frontend::say("fe_program_usage");
  for (frontend::Command const* command : frontend::commands())
    std::printf("  %-12s %s\n", command->name, frontend::text(command->summary_id).c_str());
  frontend::say("fe_program_usage_end");
}

frontend::Command const* find_command(std::string const& name) {
  for (frontend::Command const* command : frontend::commands())
    if (name == command->name) return command;
  return nullptr;
}

int run(frontend::Command const& command, std::vector<std::string> const& words) {
  try {
    frontend::Arguments args(words, command.valued);
    if (args.flag("help")) {
      frontend::say(command.usage_id);
      return 0;
    }
    return command.run(args);
  } catch (frontend::UsageError const& e) {
    if (e.with_usage)
      std::fprintf(stderr, "%s\n%s\n", e.what(), frontend::text(command.usage_id).c_str());
    else
      std::fprintf(stderr, "%s\n", e.what());
    return frontend::EXIT_USAGE;
  } catch (frontend::Failure const& e) {
    std::fprintf(stderr, "%s\n", e.what());
    frontend::log_line(Utilities::LogLevel::Error, e.what());
    return frontend::EXIT_FAILED;
  } catch (std::exception const& e) {
    frontend::complain("fe_unexpected", {e.what()});
    return frontend::EXIT_FAILED;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Commands decrypt passwords and tokens too: no dump of their memory may be left behind.
  platform::forbid_core_dumps();
  std::signal(SIGPIPE, SIG_IGN);
  Utilities::translation::init_locale(DEFAULT_LOCALES);
  Utilities::translation::init(Utilities::translation::locale_dir());
  // Everything printed from here on, help and usage mistakes too, is in the configured language.
  Utilities::translation::set_language(frontend::configured_language());
  // Lines this process logs go to the service's log with the tag of foreground runs, beside the
  // service's 'D'.
  Utilities::Logging::instance().set_origin_tag('G');
  // The service alone mails a fatal error, once per cause: a command only looks (a script that
  // runs status every minute would mail the same broken file every minute).
  Utilities::Logging::instance().set_fatal_mail(false);
  std::vector<std::string> const words(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (words.empty()) {
    print_program_help();
    return frontend::EXIT_USAGE;
  }
  if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    print_program_help();
    return 0;
  }
  if (words[0] == "--version") {
    frontend::say("fe_version", {PELLI_VERSION});
    return 0;
  }
  frontend::Command const* command = find_command(words[0]);
  if (!command) {
    std::fprintf(stderr, "%s\n", frontend::text("fe_unknown_command", {words[0]}).c_str());
    print_program_help();
    return frontend::EXIT_USAGE;
  }
  int const status = run(*command, std::vector<std::string>(words.begin() + 1, words.end()));
  // A refresh token the provider rotated meanwhile may be the only valid one left: a command
  // that could not keep it must not end as though all were well.
  std::vector<std::string> const unsaved = KVO_Core::oauth::save_tokens_before_exit();
  for (std::string const& name : unsaved)
    std::fprintf(stderr, "%s\n", frontend::text("fe_token_not_saved", {name}).c_str());
  return unsaved.empty() || status != 0 ? status : 1;
}
