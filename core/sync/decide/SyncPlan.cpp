/*
 * Collects a preview pass's steps. Every step is counted by action, its bytes are added when it
 * moves data, deletions are recorded, and only the first MAX_STEPS are listed. plan_step sends
 * steps to the thread's current plan.
 */
#include "core/sync/decide/SyncPlan.h"

#include <numeric>
#include <utility>

namespace KVO_Core {

namespace {

// Deletions and renames add no bytes. Any other action, including one added later, counts its
// bytes.
bool moves_data(PlannedAction action) {
  switch (action) {
    case PlannedAction::DeleteTarget:
    case PlannedAction::DeleteSource:
    case PlannedAction::RenameInTarget:
    case PlannedAction::RenameInSource:
      return false;
    default:
      return true;
  }
}

}  // namespace

// Adding a side and path already held changes nothing.
void DeletionSet::add(bool target_side, std::wstring path) {
  paths_.emplace(target_side, std::move(path));
}

bool DeletionSet::holds(bool target_side, std::wstring const& path) const {
  return paths_.contains({target_side, path});
}

// Counts, bytes and deletions take every step, even once the list is full, so count() and holds()
// stay complete.
void SyncPlan::add(PlannedStep step) {
  ++counts[static_cast<std::size_t>(step.action)];
  if (moves_data(step.action)) bytes += step.bytes;
  if (step.action == PlannedAction::DeleteTarget) deletions.add(true, step.target);
  if (step.action == PlannedAction::DeleteSource) deletions.add(false, step.source);
  if (steps.size() < MAX_STEPS) steps.push_back(std::move(step));
}

std::uint64_t SyncPlan::count() const {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

bool planning() { return SyncPlanGuard::current() != nullptr; }

void plan_step(PlannedStep step) {
  if (SyncPlan* plan = SyncPlanGuard::current()) plan->add(std::move(step));
}

}  // namespace KVO_Core
