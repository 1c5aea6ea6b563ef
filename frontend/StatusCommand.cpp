// status [ITEM] [--json]: the service's process and, per item, its status file in words.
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
  }
  return "unknown";
}

std::string pids_text(std::vector<pid_t> const& pids, char const* separator) {
  std::string text;
  for (pid_t pid : pids) text += (text.empty() ? "" : separator) + std::to_string(pid);
  return text;
}

void print_text(ServiceState const& service, std::vector<KVO_Core::SyncItem> const& items) {
  if (service.processes.empty())
    say("fe_service_not_running");
  else
    say("fe_service_running", {pids_text(service.processes, ", ")});
  if (service.pass_running) say("fe_pass_running");
  auto const now = item_status::current_time();
  for (KVO_Core::SyncItem const& item : items) {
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

void print_json(ServiceState const& service, std::vector<KVO_Core::SyncItem> const& items) {
  std::printf("{\"service\": {\"running\": %s, \"processes\": [%s], \"pass_running\": %s},\n",
              service.processes.empty() ? "false" : "true",
              pids_text(service.processes, ", ").c_str(), service.pass_running ? "true" : "false");
  std::printf(" \"items\": [");
  auto const now = item_status::current_time();
  bool first = true;
  for (KVO_Core::SyncItem const& item : items) {
    auto const status = item_status::of(item);
    std::printf("%s\n  {\"name\": %s, \"state\": \"%s\", \"text\": %s", first ? "" : ",",
                json_quoted(wstring_to_string(item.name)).c_str(),
                kind_word(item_status::kind(item, status)),
                json_quoted(wstring_to_string(item_status::text(item, status, now))).c_str());
    first = false;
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
  std::vector<KVO_Core::SyncItem> items;
  if (args.positionals().empty())
    items = KVO_Core::Config::instance()->syncitems();
  else
    items.push_back(item_named(args.positionals()[0]));
  ServiceState const service = service_state();
  if (json)
    print_json(service, items);
  else
    print_text(service, items);
  return 0;
}

}  // namespace frontend
