// preview ITEM: what one pass of the item would do, step by step, changing nothing.
#include <cstdio>
#include <string>

#include "frontend/Command.h"
#include "frontend/ConfigAccess.h"
#include "frontend/ItemPass.h"
#include "frontend/JsonOut.h"
#include "frontend/PassReport.h"
#include "frontend/Units.h"
#include "utilities/Util.h"

namespace frontend {

namespace {

using KVO_Core::PlannedAction;
using Utilities::util::wstring_to_string;

// The three texts one planned action is shown with: step and count are keys that text() and say()
// look up, while word is written as it stands into the JSON.
struct ActionTexts {
  char const* step;   // one step: %1 the path, %2 the other path, %3 the size
  char const* count;  // the steps of this kind: %1 their number
  char const* word;   // the action in --json outputs
};

// One case per action; a value no case matches, such as an index cast past the last action, gets
// the copy-to-target texts.
ActionTexts texts_of(PlannedAction action) {
  switch (action) {
    case PlannedAction::CopyToTarget:
      return {"fe_plan_copy_to_target", "fe_count_copy_to_target", "copy_to_target"};
    case PlannedAction::MoveToTarget:
      return {"fe_plan_move_to_target", "fe_count_move_to_target", "move_to_target"};
    case PlannedAction::CopyToSource:
      return {"fe_plan_copy_to_source", "fe_count_copy_to_source", "copy_to_source"};
    case PlannedAction::DeleteTarget:
      return {"fe_plan_delete_target", "fe_count_delete_target", "delete_target"};
    case PlannedAction::DeleteSource:
      return {"fe_plan_delete_source", "fe_count_delete_source", "delete_source"};
    case PlannedAction::RenameInTarget:
      return {"fe_plan_rename_in_target", "fe_count_rename_in_target", "rename_in_target"};
    case PlannedAction::RenameInSource:
      return {"fe_plan_rename_in_source", "fe_count_rename_in_source", "rename_in_source"};
    case PlannedAction::ConflictSourceWins:
      return {"fe_plan_conflict_source_wins", "fe_count_conflict_source_wins",
              "conflict_source_wins"};
    case PlannedAction::ConflictTargetWins:
      return {"fe_plan_conflict_target_wins", "fe_count_conflict_target_wins",
              "conflict_target_wins"};
  }
  return {"fe_plan_copy_to_target", "fe_count_copy_to_target", "copy_to_target"};
}

// Every step listed with its paths as the plan holds them (a rename's "source" is its old path,
// its "target" the new one), the steps past the listed ones counted, and every kind's count.
void print_plan_json(std::string const& name, PassOutcome const& outcome) {
  KVO_Core::SyncPlan const& plan = outcome.plan;
  std::printf("{\"item\": %s, \"steps\": [", json_quoted(name).c_str());
  // Empty before the first element and a comma after it, so elements are joined without a trailing
  // comma.
  char const* comma = "";
  for (KVO_Core::PlannedStep const& step : plan.steps) {
    std::printf(
        "%s\n  {\"action\": \"%s\", \"source\": %s, \"target\": %s, \"bytes\": %llu, "
        "\"link\": %s}",
        comma, texts_of(step.action).word, json_quoted(wstring_to_string(step.source)).c_str(),
        json_quoted(wstring_to_string(step.target)).c_str(),
        static_cast<unsigned long long>(step.bytes), step.link ? "true" : "false");
    comma = ",";
  }
  // The closing bracket gets its own line only when the list had items; unlisted_steps is what the
  // plan counts beyond the steps it holds, e.g. 500 counted and 100 listed give 400.
  std::printf("%s],\n \"unlisted_steps\": %llu, \"counts\": {", plan.steps.empty() ? "" : "\n ",
              static_cast<unsigned long long>(plan.count() - plan.steps.size()));
  // Every action index gets a key, zero counts included, so the counts object always holds the
  // same keys; each index serves both as the PlannedAction and as the counts slot.
  for (int action = 0; action < KVO_Core::PLANNED_ACTION_COUNT; ++action)
    std::printf("%s\"%s\": %llu", action == 0 ? "" : ", ",
                texts_of(static_cast<PlannedAction>(action)).word,
                static_cast<unsigned long long>(plan.counts[static_cast<std::size_t>(action)]));
  std::printf("},\n \"total_steps\": %llu, \"bytes\": %llu,\n",
              static_cast<unsigned long long>(plan.count()),
              static_cast<unsigned long long>(plan.bytes));
  std::printf(" \"left_out\": {\"count\": %llu, \"listed\": [",
              static_cast<unsigned long long>(plan.left_out.count));
  comma = "";
  for (KVO_Core::LeftOutEntry const& entry : plan.left_out.listed) {
    std::printf("%s\n  {\"path\": %s, \"why\": %s}", comma,
                json_quoted(wstring_to_string(entry.path)).c_str(),
                json_quoted(wstring_to_string(entry.why)).c_str());
    comma = ",";
  }
  // The pass notes close the top object as its last members, after left_out.
  std::printf("%s]},\n %s}\n", plan.left_out.listed.empty() ? "" : "\n ",
              pass_notes_json(outcome).c_str());
}

// What the pass would leave out, each entry listed up to the list's bound, and their count.
void print_left_out(KVO_Core::LeftOut const& left_out) {
  for (KVO_Core::LeftOutEntry const& entry : left_out.listed)
    std::printf("  %s\n", text("fe_plan_left_out", {wstring_to_string(entry.text())}).c_str());
  if (left_out.listed.size() < left_out.count)
    std::printf("%s\n",
                text_n("fe_plan_more_left_out", left_out.count - left_out.listed.size()).c_str());
}

int preview_command(Arguments& args) {
  bool const json = args.flag("json");
  args.finish(1, 1);
  load_config();
  std::string const name = args.positionals()[0];
  // Runs a Preview pass with default options; both outputs below read only the returned outcome.
  PassOutcome const outcome = run_item_pass(name, KVO_Core::SyncType::Preview, {});
  if (json) {
    print_plan_json(name, outcome);
    // With --json the listing below is skipped; the pass notes still decide the exit status.
    return print_pass_notes(outcome) ? 0 : EXIT_FAILED;
  }
  KVO_Core::SyncPlan const& plan = outcome.plan;
  for (KVO_Core::PlannedStep const& step : plan.steps) {
    // A rename is shown with its new path first and its old one second, the reverse of how the
    // plan and the JSON hold them.
    bool const rename = step.action == PlannedAction::RenameInTarget ||
                        step.action == PlannedAction::RenameInSource;
    std::string const path = wstring_to_string(rename ? step.target : step.source);
    std::string const other = wstring_to_string(rename ? step.source : step.target);
    std::printf("  %s\n",
                text(texts_of(step.action).step, {path, other, size_text(step.bytes)}).c_str());
  }
  // When the plan lists fewer steps than it counts, one line gives the number not listed.
  if (plan.steps.size() < plan.count())
    std::printf("%s\n", text_n("fe_plan_more_steps", plan.count() - plan.steps.size()).c_str());
  print_left_out(plan.left_out);
  // Only kinds with at least one step get a count line.
  for (int action = 0; action < KVO_Core::PLANNED_ACTION_COUNT; ++action)
    if (plan.counts[static_cast<std::size_t>(action)] != 0)
      say(texts_of(static_cast<PlannedAction>(action)).count,
          {std::to_string(plan.counts[static_cast<std::size_t>(action)])});
  if (plan.left_out.count != 0) say("fe_count_left_out", {std::to_string(plan.left_out.count)});
  // What the run would refuse or fail at is no "nothing to do".
  bool const failed = pass_failed(outcome);
  // Shown only for a pass that did not fail and plans no step.
  if (!failed && plan.count() == 0) say("fe_plan_nothing");
  // The byte total is left out only for a failed pass that plans no step.
  if (plan.count() > 0 || !failed) say("fe_plan_bytes", {size_text(plan.bytes)});
  // On the stream of the reasons, right above them.
  if (failed) {
    // Flushing stdout first keeps the listing above this line when both streams go to one
    // terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text("fe_plan_fails", {name}).c_str());
  }
  // The exit status comes from the pass notes, as on the JSON path.
  return print_pass_notes(outcome) ? 0 : EXIT_FAILED;
}

}  // namespace

Command const preview_row{"preview", "fe_preview_summary", "fe_preview_usage", preview_command, {}};

}  // namespace frontend
