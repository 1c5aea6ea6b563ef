// run ITEM [--confirm-deletions [--yes]] [--json]: one real pass of one item in the foreground,
// with its progress on a terminal; a mass deletion the guard refused is carried out only after
// the user saw how many files go and said yes, and then those files alone.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/control/ItemStatus.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Confirm.h"
#include "frontend/ItemPass.h"
#include "frontend/JsonOut.h"
#include "frontend/PassReport.h"
#include "frontend/ProgressBar.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::PlannedAction;

// A pass that was asked to stop before the real one began ends the command there.
void stop_if_interrupted(PassOutcome const& preview) {
  if (preview.interrupted) fail("fe_pass_interrupted");
}

// The deletions a preview of the item plans once the user agreed to them; none planned: no
// confirmation. What is deleted while the question waits is not part of it. `plan` gets the
// preview's plan; what is said goes to `out`.
Confirmation confirmed_deletions(std::string const& name, bool yes, KVO_Core::SyncPlan& plan,
                                 std::FILE* out) {
  // Counted as a confirmed pass would delete: a refusal the guard makes even in a dry run (a side
  // of a two-way item found empty) is lifted only by the confirmation.
  PassOutcome preview = run_item_pass(name, KVO_Core::SyncType::Preview, {true, nullptr});
  stop_if_interrupted(preview);
  std::uint64_t const deletions =
      preview.plan.counts[static_cast<std::size_t>(PlannedAction::DeleteTarget)] +
      preview.plan.counts[static_cast<std::size_t>(PlannedAction::DeleteSource)];
  plan = std::move(preview.plan);
  if (deletions == 0) {
    std::fprintf(out, "%s\n", text("fe_confirm_nothing", {name}).c_str());
    return {};
  }
  std::string const said = text_n("fe_confirm_deletions", deletions, {name});
  std::fprintf(out, "%s\n", said.c_str());
  std::fflush(out);
  log_line(Utilities::LogLevel::Info, said);
  if (!yes && !::isatty(STDIN_FILENO)) fail("fe_confirm_needs_yes");
  if (!yes && !asked_yes("fe_confirm_question")) fail("fe_confirm_declined");
  return {true, std::make_shared<KVO_Core::DeletionSet const>(std::move(plan.deletions))};
}

// What the bar measures the pass against: the steps and bytes a dry run of it finds.
KVO_Core::SyncPlan counted_plan(std::string const& name) {
  std::printf("%s", text("fe_progress_counting").c_str());
  std::fflush(stdout);
  // Cleared however the count ends, so that no failure reads as a continuation of it.
  struct Cleared {
    ~Cleared() {
      std::printf("\r\033[K");
      std::fflush(stdout);
    }
  } const cleared;
  PassOutcome preview = run_item_pass(name, KVO_Core::SyncType::Preview, {});
  stop_if_interrupted(preview);
  return std::move(preview.plan);
}

void print_done_json(std::string const& name, PassOutcome const& outcome) {
  KVO_Core::FilesDone const& done = outcome.done;
  std::printf(
      "{\"item\": %s, \"copied\": %llu, \"deleted\": %llu, \"renamed\": %llu, "
      "\"conflicts\": %llu, \"errors\": %llu, \"interrupted\": %s,\n %s}\n",
      json_quoted(name).c_str(), static_cast<unsigned long long>(done.copied),
      static_cast<unsigned long long>(done.deleted), static_cast<unsigned long long>(done.renamed),
      static_cast<unsigned long long>(done.conflicts), static_cast<unsigned long long>(done.errors),
      outcome.interrupted ? "true" : "false", pass_notes_json(outcome).c_str());
}

int run_command(Arguments& args) {
  bool const confirm = args.flag("confirm-deletions");
  bool const yes = args.flag("yes");
  bool const json = args.flag("json");
  args.finish(1, 1);
  if (yes && !confirm) throw UsageError(text("fe_yes_without_confirm"));
  load_config();
  std::string const name = args.positionals()[0];
  KVO_Core::SyncItem const item = item_named(name);
  bool const terminal = !json && ::isatty(STDOUT_FILENO);
  KVO_Core::SyncPlan plan;
  // With --json, stdout carries the JSON alone.
  Confirmation const confirmation =
      confirm ? confirmed_deletions(name, yes, plan, json ? stderr : stdout) : Confirmation{};
  if (terminal && !confirm) plan = counted_plan(name);
  std::optional<ProgressBar> bar;
  if (terminal) bar.emplace(plan.count(), plan.bytes);
  PassOutcome const outcome =
      run_item_pass(name, KVO_Core::SyncType::Once, confirmation,
                    bar ? std::function<void(PassProgress const&)>(
                              [&](PassProgress const& progress) { bar->draw(progress); })
                        : nullptr);
  KVO_Core::FilesDone const& done = outcome.done;
  std::string const summary =
      text("fe_run_done", {name, std::to_string(done.copied), std::to_string(done.deleted),
                           std::to_string(done.renamed), text_n("fe_n_conflicts", done.conflicts),
                           text_n("fe_n_errors", done.errors)});
  log_line(Utilities::LogLevel::Info, summary);
  if (json)
    print_done_json(name, outcome);
  else
    std::printf("%s\n", summary.c_str());
  bool clean = print_pass_notes(outcome);
  // The item's last status is another pass's: after a stop it would read as this one's outcome.
  if (outcome.interrupted) return EXIT_FAILED;
  namespace item_status = KVO_Core::item_status;
  // This pass's own: the running service may have written its older verdict since. A pass
  // that recorded nothing leaves the file's.
  auto const status = outcome.status ? outcome.status : item_status::of(item);
  if (!json)
    std::printf("%s\n",
                printable(item_status::text(item, status, item_status::current_time())).c_str());
  if (status && (status->errors > 0 || !status->reachable)) clean = false;
  return clean ? 0 : EXIT_FAILED;
}

}  // namespace

Command const run_row{"run", "fe_run_summary", "fe_run_usage", run_command, {}};

}  // namespace frontend
