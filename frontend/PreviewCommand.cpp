// preview ITEM: what one pass of the item would do, step by step, changing nothing.
#include <cstdio>
#include <string>

#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/ItemPass.h"
#include "frontend/PassReport.h"
#include "frontend/Units.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::PlannedAction;
using Utilities::util::wstring_to_string;

struct ActionTexts {
  char const* step;   // one step: %1 the path, %2 the other path, %3 the size
  char const* count;  // the steps of this kind: %1 their number
};

ActionTexts texts_of(PlannedAction action) {
  switch (action) {
    case PlannedAction::CopyToTarget:
      return {"fe_plan_copy_to_target", "fe_count_copy_to_target"};
    case PlannedAction::MoveToTarget:
      return {"fe_plan_move_to_target", "fe_count_move_to_target"};
    case PlannedAction::CopyToSource:
      return {"fe_plan_copy_to_source", "fe_count_copy_to_source"};
    case PlannedAction::DeleteTarget:
      return {"fe_plan_delete_target", "fe_count_delete_target"};
    case PlannedAction::DeleteSource:
      return {"fe_plan_delete_source", "fe_count_delete_source"};
    case PlannedAction::RenameInTarget:
      return {"fe_plan_rename_in_target", "fe_count_rename_in_target"};
    case PlannedAction::RenameInSource:
      return {"fe_plan_rename_in_source", "fe_count_rename_in_source"};
    case PlannedAction::ConflictSourceWins:
      return {"fe_plan_conflict_source_wins", "fe_count_conflict_source_wins"};
    case PlannedAction::ConflictTargetWins:
      return {"fe_plan_conflict_target_wins", "fe_count_conflict_target_wins"};
  }
  return {"fe_plan_copy_to_target", "fe_count_copy_to_target"};
}

}  // namespace

int preview_command(Arguments& args) {
  args.finish(1, 1);
  load_config();
  PassOutcome const outcome = run_item_pass(args.positionals()[0], KVO_Core::SyncType::Preview, {});
  KVO_Core::SyncPlan const& plan = outcome.plan;
  for (KVO_Core::PlannedStep const& step : plan.steps) {
    bool const rename = step.action == PlannedAction::RenameInTarget ||
                        step.action == PlannedAction::RenameInSource;
    std::string const path = wstring_to_string(rename ? step.target : step.source);
    std::string const other = wstring_to_string(rename ? step.source : step.target);
    std::printf("  %s\n",
                text(texts_of(step.action).step, {path, other, size_text(step.bytes)}).c_str());
  }
  if (plan.steps.size() < plan.count())
    say("fe_plan_more_steps", {std::to_string(plan.count() - plan.steps.size())});
  for (int action = 0; action < KVO_Core::PLANNED_ACTION_COUNT; ++action)
    if (plan.counts[static_cast<std::size_t>(action)] != 0)
      say(texts_of(static_cast<PlannedAction>(action)).count,
          {std::to_string(plan.counts[static_cast<std::size_t>(action)])});
  if (plan.count() == 0) say("fe_plan_nothing");
  say("fe_plan_bytes", {size_text(plan.bytes)});
  return print_pass_notes(outcome) ? 0 : EXIT_FAILED;
}

}  // namespace frontend
