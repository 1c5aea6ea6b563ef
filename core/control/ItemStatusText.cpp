// What a person reads of an item's status: its state in words, with the age of its passes.
#include "core/control/ItemStatus.h"
#include "utilities/Translation.h"

namespace KVO_Core::item_status {
namespace {

using Utilities::translation::translate;
using Utilities::translation::translate_n;

// Whole units, rounded down: 5400 s is 90 minutes and shows as 1 hour. Up to 48 hours, ages count
// in hours, so 30 hours shows as 30 hours, not 1 day. A time ahead of `now` gives a negative d and
// reads as now.
std::wstring age(TimePoint then, TimePoint now) {
  std::int64_t const d = (now - then).count();
  if (d < 60) return translate("age_now");
  auto const count = static_cast<unsigned long long>(d);
  if (d < 3600) return translate_n("age_minutes", count / 60);
  if (d < 172800) return translate_n("age_hours", count / 3600);
  return translate_n("age_days", count / 86400);
}

}  // namespace

std::wstring refused_text(RefusedItem const& item) {
  return translate("item_status_refused", {item.reason});
}

// The checks run in this order on purpose. A disabled item is inactive whatever is stored, and a
// refusal is shown before reachability. Only a reached item is judged by its error count.
StatusKind kind(SyncItem const& item, std::optional<ItemStatus> const& status) {
  if (!item.flags.enabled) return StatusKind::inactive;
  if (!status) return StatusKind::never;
  if (status->refused) return StatusKind::refused;
  if (!status->reachable)
    return status->pass_started ? StatusKind::running : StatusKind::unreachable;
  return status->errors == 0 ? StatusKind::ok : StatusKind::errors;
}

// Inactive, never run, ok and running are not problems.
bool problem(StatusKind kind) {
  return kind == StatusKind::unreachable || kind == StatusKind::errors ||
         kind == StatusKind::refused;
}

namespace {

std::wstring state_text(SyncItem const& item, std::optional<ItemStatus> const& status,
                        TimePoint now) {
  switch (kind(item, status)) {
    case StatusKind::inactive:
      return translate("inactive");
    case StatusKind::never:
      return translate("item_status_never");
    case StatusKind::ok:
      return translate("item_status_ok", {age(status->last_pass, now)});
    case StatusKind::errors:
      // With an earlier clean pass, the sentence gives that pass's age, the error count and the
      // first error. Without one, it uses the variant that says the item never ran cleanly.
      if (status->last_success)
        return translate_n("item_status_errors", status->errors,
                           {age(*status->last_success, now), status->first_error});
      return translate_n("item_status_errors_never", status->errors, {status->first_error});
    case StatusKind::refused:
      return translate("item_status_refused", {status->first_error});
    case StatusKind::running:
      return translate("item_status_running");
    case StatusKind::unreachable:
      if (status->last_success)
        return translate("item_status_unreachable", {age(*status->last_success, now)});
      return translate("item_status_unreachable_never");
  }
  // Reached only for a value outside the enumerators.
  return {};
}

}  // namespace

std::wstring text(SyncItem const& item, std::optional<ItemStatus> const& status, TimePoint now) {
  StatusKind const shown = kind(item, status);
  // A pass that did not reach its sides left nothing out.
  bool const ran = shown == StatusKind::ok || shown == StatusKind::errors;
  // `ran` implies that status holds a value, because kind() gives never without one. An ok or
  // errors pass that left nothing out keeps the plain state sentence.
  if (!ran || status->left_out == 0) return state_text(item, status, now);
  if (shown == StatusKind::ok)
    return translate_n("item_status_ok_left_out", status->left_out,
                       {age(status->last_pass, now), status->first_left_out});
  // The errors case wraps its whole state sentence and adds the left-out count and the first
  // entry.
  return translate_n("item_status_also_left_out", status->left_out,
                     {state_text(item, status, now), status->first_left_out});
}

}  // namespace KVO_Core::item_status
