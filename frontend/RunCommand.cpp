// run ITEM [--confirm-deletions [--yes]]: one real pass of one item in the foreground, with its
// progress on a terminal; a mass deletion the guard refused is carried out only after the user
// saw how many files go and said yes, and then those files alone.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "core/control/ItemStatus.h"
#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/Confirm.h"
#include "frontend/ItemPass.h"
#include "frontend/PassReport.h"
#include "frontend/Units.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::PlannedAction;

constexpr int BAR_WIDTH = 30;

void draw_progress(PassProgress const& progress) {
  std::string bar(BAR_WIDTH, '.');
  if (progress.bytes_total > 0) {
    auto const done = std::min<std::uint64_t>(progress.bytes_done, progress.bytes_total);
    std::fill_n(bar.begin(), static_cast<long>(done * BAR_WIDTH / progress.bytes_total), '#');
  }
  std::string name = printable(progress.detail.empty() ? progress.text : progress.detail);
  if (name.size() > 40) name = "..." + name.substr(name.size() - 37);
  std::printf("\r\033[K%s [%s] %s %s",
              text("fe_progress_files", {std::to_string(progress.files)}).c_str(), bar.c_str(),
              size_text(progress.bytes_done).c_str(), name.c_str());
  std::fflush(stdout);
}

// The deletions a preview of the item plans once the user agreed to them; none planned: no
// confirmation. What is deleted while the question waits is not part of it.
Confirmation confirmed_deletions(std::string const& name, bool yes) {
  // Counted as a confirmed pass would delete: a refusal the guard makes even in a dry run (a side
  // of a two-way item found empty) is lifted only by the confirmation.
  PassOutcome preview = run_item_pass(name, KVO_Core::SyncType::Preview, {true, nullptr});
  std::uint64_t const deletions =
      preview.plan.counts[static_cast<std::size_t>(PlannedAction::DeleteTarget)] +
      preview.plan.counts[static_cast<std::size_t>(PlannedAction::DeleteSource)];
  if (deletions == 0) {
    say("fe_confirm_nothing", {name});
    return {};
  }
  record("fe_confirm_deletions", {std::to_string(deletions), name});
  if (!yes && !::isatty(STDIN_FILENO)) fail("fe_confirm_needs_yes");
  if (!yes && !asked_yes("fe_confirm_question")) fail("fe_confirm_declined");
  return {true, std::make_shared<KVO_Core::DeletionSet const>(std::move(preview.plan.deletions))};
}

}  // namespace

int run_command(Arguments& args) {
  bool const confirm = args.flag("confirm-deletions");
  bool const yes = args.flag("yes");
  args.finish(1, 1);
  if (yes && !confirm) throw UsageError(text("fe_yes_without_confirm"));
  load_config();
  std::string const name = args.positionals()[0];
  KVO_Core::SyncItem const item = item_named(name);
  Confirmation const confirmation = confirm ? confirmed_deletions(name, yes) : Confirmation{};
  bool const terminal = ::isatty(STDOUT_FILENO);
  PassOutcome const outcome =
      run_item_pass(name, KVO_Core::SyncType::Once, confirmation,
                    terminal ? std::function<void(PassProgress const&)>(draw_progress) : nullptr);
  if (terminal) std::printf("\r\033[K");
  record("fe_run_done",
         {name, std::to_string(outcome.done.copied), std::to_string(outcome.done.deleted),
          std::to_string(outcome.done.renamed)});
  bool clean = print_pass_notes(outcome);
  namespace item_status = KVO_Core::item_status;
  auto const status = item_status::of(item);
  std::printf("%s\n",
              printable(item_status::text(item, status, item_status::current_time())).c_str());
  if (status && (status->errors > 0 || !status->reachable)) clean = false;
  return clean ? 0 : EXIT_FAILED;
}

}  // namespace frontend
