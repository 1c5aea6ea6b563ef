// status [ITEM] [--json]: the service's process and, per item, its status file in words; an
// entry of the configuration that cannot be used shows why. Exit 1 when any item needs attention.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/config/Config.h"
#include "core/control/ItemStatus.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/JsonOut.h"
#include "frontend/ServiceState.h"
#include "frontend/TimeText.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

namespace item_status = KVO_Core::item_status;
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
  }
  return "unknown";
}

// One item of the file: usable, or refused with its reason.
struct Row {
  std::optional<KVO_Core::SyncItem> item;
  std::optional<KVO_Core::RefusedItem> refused;
};

// The items in file order, or the one of that name.
std::vector<Row> rows(std::optional<std::string> const& name) {
  KVO_Core::Config const* config = KVO_Core::Config::instance();
  std::vector<Row> result;
  if (name) {
    if (auto refused = config->find_refused(Utilities::util::string_to_wstring(*name));
        refused && !config->find_by_name(refused->name))
      result.push_back({std::nullopt, refused});
    else
      result.push_back({item_named(*name), std::nullopt});
    return result;
  }
  std::vector<KVO_Core::SyncItem> const items = config->syncitems();
  std::vector<KVO_Core::RefusedItem> const refused = config->refused_items();
  auto next_refused = refused.begin();
  for (std::size_t i = 0; i <= items.size(); ++i) {
    for (; next_refused != refused.end() && next_refused->position <= i; ++next_refused)
      result.push_back({std::nullopt, *next_refused});
    if (i < items.size()) result.push_back({items[i], std::nullopt});
  }
  return result;
}

std::wstring shown_name(KVO_Core::RefusedItem const& refused) {
  return refused.name.empty() ? refused.where : refused.name;
}

// Whether the row asks for attention.
bool problem(Row const& row) {
  return row.refused ||
         item_status::problem(item_status::kind(*row.item, item_status::of(*row.item)));
}

std::string pids_text(std::vector<pid_t> const& pids, char const* separator) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : separator) + std::to_string(pid);
  return text;
}

void print_text(ServiceState const& service, std::vector<Row> const& rows) {
  if (service.processes.empty())
    say("fe_service_not_running");
  else
    say("fe_service_running", {pids_text(service.processes, ", ")});
  if (service.pass_running) say("fe_pass_running");
  auto const now = item_status::current_time();
  for (Row const& row : rows) {
    if (row.refused) {
      std::printf("\n%s: %s\n", printable(shown_name(*row.refused)).c_str(),
                  printable(item_status::refused_text(*row.refused)).c_str());
      say("fe_status_errors", {"1"});
      continue;
    }
    KVO_Core::SyncItem const& item = *row.item;
    auto const status = item_status::of(item);
    std::printf("\n%s: %s\n", printable(item.name).c_str(),
                printable(item_status::text(item, status, now)).c_str());
    if (!status) continue;
    say("fe_status_last_pass", {time_text(status->last_pass)});
    say("fe_status_last_success",
        {status->last_success ? time_text(*status->last_success) : text("fe_never")});
    say("fe_status_errors", {std::to_string(status->errors)});
    if (!status->first_error.empty())
      say("fe_status_first_error", {wstring_to_string(status->first_error)});
  }
}

void print_json(ServiceState const& service, std::vector<Row> const& rows) {
  std::printf("{\"service\": {\"running\": %s, \"processes\": [%s], \"pass_running\": %s},\n",
              service.processes.empty() ? "false" : "true",
              pids_text(service.processes, ", ").c_str(), service.pass_running ? "true" : "false");
  std::printf(" \"items\": [");
  auto const now = item_status::current_time();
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
    auto const status = item_status::of(item);
    std::printf("{\"name\": %s, \"state\": \"%s\", \"text\": %s",
                json_quoted(wstring_to_string(item.name)).c_str(),
                kind_word(item_status::kind(item, status)),
                json_quoted(wstring_to_string(item_status::text(item, status, now))).c_str());
    if (status) {
      std::printf(
          ", \"last_pass\": \"%s\", \"last_success\": %s, \"reachable\": %s, "
          "\"errors\": %llu, \"first_error\": %s",
          time_json(status->last_pass).c_str(),
          status->last_success ? ("\"" + time_json(*status->last_success) + "\"").c_str() : "null",
          status->reachable ? "true" : "false", static_cast<unsigned long long>(status->errors),
          json_quoted(wstring_to_string(status->first_error)).c_str());
    }
    std::printf("}");
  }
  std::printf("%s]}\n", first ? "" : "\n ");
}

}  // namespace

int status_command(Arguments& args) {
  bool const json = args.flag("json");
  args.finish(0, 1);
  load_config();
  std::vector<Row> const shown =
      rows(args.positionals().empty() ? std::nullopt
                                      : std::optional<std::string>(args.positionals()[0]));
  ServiceState const service = service_state();
  if (json)
    print_json(service, shown);
  else
    print_text(service, shown);
  return std::any_of(shown.begin(), shown.end(), problem) ? EXIT_FAILED : 0;
}

}  // namespace frontend
