// status [ITEM] [--verbose] [--json]: the service's process and whether it responds, one line per
// item with its state in words (an entry of the configuration that cannot be used shows why, an
// item the running service let lapse says so) and the counts. Exit 1 when the service does not
// respond, any item needs attention or the configuration cannot be read, else 3 when the service
// is not running.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/Config.h"
#include "core/control/Due.h"
#include "core/control/ItemStatus.h"
#include "core/control/Overdue.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/JsonOut.h"
#include "frontend/ServiceState.h"
#include "frontend/TimeText.h"
#include "utilities/Logging.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

namespace item_status = KVO_Core::item_status;

// Nothing needs attention but the service is not running: nothing is kept in step.
constexpr int EXIT_NOT_RUNNING = 3;
using Utilities::util::wstring_to_string;

char const* kind_word(item_status::StatusKind kind) {
  switch (kind) {
    case item_status::StatusKind::inactive:
      return "inactive";
    case item_status::StatusKind::never:
      return "never";
    case item_status::StatusKind::ok:
      return "ok";
    case item_status::StatusKind::unreachable:
      return "unreachable";
    case item_status::StatusKind::errors:
      return "errors";
    case item_status::StatusKind::refused:
      return "refused";
    case item_status::StatusKind::running:
      return "running";
  }
  return "unknown";
}

// One item of the file: usable, with its status read once (its line, its warning and the exit code
// all come from that one reading, even while a pass rewrites the file), or refused with its
// reason.
struct Row {
  std::optional<KVO_Core::SyncItem> item;
  std::optional<KVO_Core::RefusedItem> refused;
  std::optional<item_status::ItemStatus> status;
};

Row usable(KVO_Core::SyncItem const& item) { return {item, std::nullopt, item_status::of(item)}; }

// The items in file order, or the one of that name.
std::vector<Row> rows(std::optional<std::string> const& name) {
  KVO_Core::Config const* config = KVO_Core::Config::instance();
  std::vector<Row> result;
  if (name) {
    if (auto refused = config->find_refused(Utilities::util::string_to_wstring(*name));
        refused && !config->find_by_name(refused->name))
      result.push_back({std::nullopt, refused, std::nullopt});
    else
      result.push_back(usable(item_named(*name)));
    return result;
  }
  std::vector<KVO_Core::SyncItem> const items = config->syncitems();
  std::vector<KVO_Core::RefusedItem> const refused = config->refused_items();
  auto next_refused = refused.begin();
  for (std::size_t i = 0; i <= items.size(); ++i) {
    for (; next_refused != refused.end() && next_refused->position <= i; ++next_refused)
      result.push_back({std::nullopt, *next_refused, std::nullopt});
    if (i < items.size()) result.push_back(usable(items[i]));
  }
  return result;
}

std::wstring shown_name(KVO_Core::RefusedItem const& refused) {
  return refused.name.empty() ? refused.where : refused.name;
}

// Whether the running service let the item's passes lapse; a stopped one lets every item lapse,
// which its own line says.
bool lapsed(KVO_Core::SyncItem const& item, std::optional<item_status::ItemStatus> const& status,
            ServiceState const& service, item_status::TimePoint now) {
  return !service.processes.empty() && status && KVO_Core::overdue(item, *status, now);
}

// Whether the row asks for attention.
bool problem(Row const& row, ServiceState const& service, item_status::TimePoint now) {
  if (row.refused) return true;
  return item_status::problem(item_status::kind(*row.item, row.status)) ||
         lapsed(*row.item, row.status, service, now);
}

// What reading the file could not use beside the items: each is an error, one line each.
std::vector<std::string> refused_parts_texts() {
  std::vector<std::string> texts;
  for (KVO_Core::RefusedPart const& part : KVO_Core::Config::instance()->refused_parts()) {
    char const* id = part.kind == KVO_Core::RefusedPart::Kind::Value ? "fe_status_value_refused"
                     : part.kind == KVO_Core::RefusedPart::Kind::Account
                         ? "fe_status_account_refused"
                         : "fe_status_device_refused";
    texts.push_back(text(id, {wstring_to_string(part.name), wstring_to_string(part.reason)}));
  }
  return texts;
}

std::string pids_text(std::vector<pid_t> const& pids, char const* separator) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : separator) + std::to_string(pid);
  return text;
}

// What the last line counts.
struct Counts {
  std::size_t items = 0;
  std::size_t by_kind[6] = {};
  std::size_t overdue = 0;
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
};

// An overdue item is counted as such rather than by its state, which its line still tells.
void count(Counts& counts, item_status::StatusKind kind, std::uint64_t errors, bool overdue = false,
           std::uint64_t warnings = 0) {
  ++counts.items;
  ++(overdue ? counts.overdue : counts.by_kind[static_cast<int>(kind)]);
  counts.errors += errors;
  counts.warnings += warnings;
}

// Entries an item's last pass left out are warnings: one text per such item, after those of
// reading the file.
std::vector<std::string> with_left_out(std::vector<std::string> warnings,
                                       std::vector<Row> const& rows) {
  for (Row const& row : rows) {
    if (!row.item) continue;
    auto const& status = row.status;
    if (!status || status->left_out == 0) continue;
    warnings.push_back(
        wstring_to_string(row.item->name) + ": " +
        text_n("left_out_note", status->left_out, {wstring_to_string(status->first_left_out)}));
  }
  return warnings;
}

std::string counts_line(Counts const& counts) {
  // In the order of urgency; a state no item is in is left out.
  struct Shown {
    item_status::StatusKind kind;
    char const* id;
  };
  static constexpr Shown shown[] = {
      {item_status::StatusKind::ok, "fe_status_n_ok"},
      {item_status::StatusKind::errors, "fe_status_n_errors"},
      {item_status::StatusKind::running, "fe_status_n_running"},
      {item_status::StatusKind::unreachable, "fe_status_n_unreachable"},
      {item_status::StatusKind::refused, "fe_status_n_refused"},
      {item_status::StatusKind::never, "fe_status_n_never"},
      {item_status::StatusKind::inactive, "fe_status_n_inactive"},
  };
  std::string states;
  auto const add = [&](char const* id, std::size_t n) {
    if (n) states += (states.empty() ? "" : ", ") + text(id, {std::to_string(n)});
  };
  for (Shown const& state : shown) {
    add(state.id, counts.by_kind[static_cast<int>(state.kind)]);
    if (state.kind == item_status::StatusKind::ok) add("fe_status_n_overdue", counts.overdue);
  }
  if (states.empty())
    return text("fe_status_counts_no_items",
                {text_n("fe_n_errors", counts.errors), text_n("fe_n_warnings", counts.warnings)});
  return text("fe_status_counts",
              {text_n("fe_n_items", counts.items), states, text_n("fe_n_errors", counts.errors),
               text_n("fe_n_warnings", counts.warnings)});
}

void print_service(ServiceState const& service) {
  if (service.processes.empty())
    say("fe_service_not_running");
  else if (service.stuck)
    say("fe_service_not_responding",
        {pids_text(service.processes, ", "),
         service.last_sign ? time_text(*service.last_sign) : text("fe_never")});
  else
    say("fe_service_running", {pids_text(service.processes, ", ")});
  if (service.pass_running) say("fe_pass_running");
}

void print_text(ServiceState const& service, std::vector<Row> const& rows,
                std::vector<std::string> const& warnings,
                std::vector<std::string> const& config_errors, bool verbose,
                item_status::TimePoint now) {
  print_service(service);
  Counts counts;
  counts.warnings = warnings.size();
  counts.errors = config_errors.size();
  for (std::string const& error : config_errors) std::printf("%s\n", error.c_str());
  for (Row const& row : rows) {
    if (verbose) std::printf("\n");
    if (row.refused) {
      std::string line = printable(shown_name(*row.refused)) + ": " +
                         printable(item_status::refused_text(*row.refused));
      // An entry without a name cannot be named to item set.
      if (!row.refused->name.empty())
        line += " " + text("fe_status_refused_mend", {printable(row.refused->name)});
      std::printf("%s\n", line.c_str());
      count(counts, item_status::StatusKind::refused, 1);
      continue;
    }
    KVO_Core::SyncItem const& item = *row.item;
    auto const& status = row.status;
    auto const kind = item_status::kind(item, status);
    bool const overdue = lapsed(item, status, service, now);
    count(counts, kind, status ? status->errors : 0, overdue, status ? status->left_out : 0);
    std::string line =
        printable(item.name) + ": " + printable(item_status::text(item, status, now));
    if (overdue) {
      line += " " + text_n("fe_status_overdue",
                           static_cast<unsigned long long>(KVO_Core::longest_pause(item).count()),
                           {time_text(status->last_pass)});
    }
    // The sentence of an item with errors holds its first error already; an item not reached
    // says why.
    bool const first_error_told = kind == item_status::StatusKind::errors;
    if (kind == item_status::StatusKind::unreachable && !status->first_error.empty() && !verbose)
      line += " " + text("fe_status_first_error_inline", {wstring_to_string(status->first_error)});
    std::printf("%s\n", line.c_str());
    if (!verbose || !status) continue;
    say("fe_status_last_pass", {time_text(status->last_pass)});
    say("fe_status_last_success",
        {status->last_success ? time_text(*status->last_success) : text("fe_never")});
    say("fe_status_errors", {std::to_string(status->errors)});
    if (!status->first_error.empty() && !first_error_told)
      say("fe_status_first_error", {wstring_to_string(status->first_error)});
  }
  if (verbose) {
    std::printf("\n");
    for (std::string const& warning : with_left_out(warnings, rows))
      say("fe_status_warning", {warning});
  }
  std::printf("%s\n", counts_line(counts).c_str());
  if (!warnings.empty() && !verbose) say("fe_status_warnings_hint");
}

// The configuration file when it cannot be used: not there yet (no failure before the first
// item) or not readable, with the text that says so.
struct Unusable {
  bool missing = false;
  std::string text;
};

// Reads the configuration; what keeps it from being used, when something does.
std::optional<Unusable> read_config() {
  std::error_code ec;
  if (!std::filesystem::exists(config_file(), ec))
    return Unusable{true, text("fe_no_config", {config_file().string()})};
  try {
    load_config();
  } catch (Failure const& failure) {
    return Unusable{false, failure.what()};
  }
  return std::nullopt;
}

std::string configuration_json(std::optional<Unusable> const& unusable) {
  return "\"configuration\": {\"file\": " + json_quoted(config_file().string()) +
         ", \"missing\": " + (unusable && unusable->missing ? "true" : "false") + ", \"error\": " +
         (unusable && !unusable->missing ? json_quoted(unusable->text) : std::string("null")) + "}";
}

void print_json(ServiceState const& service, std::vector<Row> const& rows,
                std::vector<std::string> const& warnings,
                std::vector<std::string> const& config_errors, item_status::TimePoint now,
                std::optional<Unusable> const& unusable = std::nullopt) {
  std::printf(
      "{\"service\": {\"running\": %s, \"responding\": %s, \"last_sign\": %s, "
      "\"processes\": [%s], \"pass_running\": %s},\n %s,\n",
      service.processes.empty() ? "false" : "true",
      service.processes.empty() || service.stuck ? "false" : "true",
      service.last_sign ? ("\"" + time_json(*service.last_sign) + "\"").c_str() : "null",
      pids_text(service.processes, ", ").c_str(), service.pass_running ? "true" : "false",
      configuration_json(unusable).c_str());
  std::printf(" \"items\": [");
  bool first = true;
  for (Row const& row : rows) {
    std::printf("%s\n  ", first ? "" : ",");
    first = false;
    if (row.refused) {
      std::printf(
          "{\"name\": %s, \"state\": \"refused\", \"text\": %s, \"errors\": 1, "
          "\"first_error\": %s}",
          json_quoted(wstring_to_string(shown_name(*row.refused))).c_str(),
          json_quoted(wstring_to_string(item_status::refused_text(*row.refused))).c_str(),
          json_quoted(wstring_to_string(row.refused->reason)).c_str());
      continue;
    }
    KVO_Core::SyncItem const& item = *row.item;
    auto const& status = row.status;
    std::printf("{\"name\": %s, \"state\": \"%s\", \"text\": %s",
                json_quoted(wstring_to_string(item.name)).c_str(),
                kind_word(item_status::kind(item, status)),
                json_quoted(wstring_to_string(item_status::text(item, status, now))).c_str());
    std::printf(", \"overdue\": %s, \"due_every\": %lld",
                lapsed(item, status, service, now) ? "true" : "false",
                static_cast<long long>(KVO_Core::longest_pause(item).count()));
    if (status) {
      std::printf(
          ", \"last_pass\": \"%s\", \"last_success\": %s, \"reachable\": %s, "
          "\"errors\": %llu, \"first_error\": %s, \"left_out\": %llu, \"first_left_out\": %s",
          time_json(status->last_pass).c_str(),
          status->last_success ? ("\"" + time_json(*status->last_success) + "\"").c_str() : "null",
          status->reachable ? "true" : "false", static_cast<unsigned long long>(status->errors),
          json_quoted(wstring_to_string(status->first_error)).c_str(),
          static_cast<unsigned long long>(status->left_out),
          json_quoted(wstring_to_string(status->first_left_out)).c_str());
    }
    std::printf("}");
  }
  std::printf("%s],\n \"warnings\": [", first ? "" : "\n ");
  std::vector<std::string> const all = with_left_out(warnings, rows);
  for (std::size_t i = 0; i < all.size(); ++i)
    std::printf("%s%s", i == 0 ? "" : ", ", json_quoted(all[i]).c_str());
  std::printf("],\n \"configuration_errors\": [");
  for (std::size_t i = 0; i < config_errors.size(); ++i)
    std::printf("%s%s", i == 0 ? "" : ", ", json_quoted(config_errors[i]).c_str());
  std::printf("]}\n");
}

// The service's state and what keeps the file from being used: a file not there yet is no
// failure, one that cannot be read is.
int unusable_status(ServiceState const& service, Unusable const& unusable, bool json,
                    item_status::TimePoint now) {
  if (json) {
    print_json(service, {}, {}, {}, now, unusable);
  } else {
    print_service(service);
    std::printf("%s\n", unusable.text.c_str());
  }
  if (!unusable.missing || service.stuck) return EXIT_FAILED;
  return service.processes.empty() ? EXIT_NOT_RUNNING : 0;
}

int status_command(Arguments& args) {
  bool const json = args.flag("json");
  bool const verbose = args.flag("verbose");
  args.finish(0, 1);
  // What reading the file warns of goes to the log only; the counts must not hide it.
  Utilities::Logging& logger = Utilities::Logging::instance();
  logger.collect_messages(true);
  if (std::optional<Unusable> const unusable = read_config()) {
    logger.collect_messages(false);
    return unusable_status(service_state(), *unusable, json, item_status::current_time());
  }
  std::vector<std::string> warnings;
  for (Utilities::LogMessage const& message : logger.take_collected_messages())
    if (message.level == Utilities::LogLevel::Warning) warnings.push_back(message.text);
  logger.collect_messages(false);
  std::vector<Row> shown =
      rows(args.positionals().empty() ? std::nullopt
                                      : std::optional<std::string>(args.positionals()[0]));
  std::vector<std::string> const config_errors = refused_parts_texts();
  ServiceState const service = service_state();
  // A pass marked as begun by a service that is gone ended with it.
  if (service.processes.empty())
    for (Row& row : shown)
      if (row.status) row.status->pass_started.reset();
  auto const now = item_status::current_time();
  if (json)
    print_json(service, shown, warnings, config_errors, now);
  else
    print_text(service, shown, warnings, config_errors, verbose, now);
  if (service.stuck || !config_errors.empty() ||
      std::any_of(shown.begin(), shown.end(),
                  [&](Row const& row) { return problem(row, service, now); }))
    return EXIT_FAILED;
  return service.processes.empty() ? EXIT_NOT_RUNNING : 0;
}

}  // namespace

Command const status_row{"status", "fe_status_summary", "fe_status_usage", status_command, {}};

}  // namespace frontend
