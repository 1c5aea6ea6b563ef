#include "core/control/Overdue.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "core/control/Due.h"
#include "core/control/Synchronize.h"

namespace KVO_Core {
namespace {

using std::chrono::seconds;

// No window allows less than a minute a week: five weeks always find enough of it, and the
// walk stays bounded whatever the gap.
constexpr long LONGEST_WALK_MINUTES = 5L * 7 * 24 * 60;

// The time between `due` and `now` that the window allowed, counted in whole minutes back from
// `now` and no further than just past `enough`.
seconds allowed_time(Schedule const& schedule, item_status::TimePoint due,
                     item_status::TimePoint now, seconds enough) {
  if (!schedule.limited) return now - due;
  std::time_t const when = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  if (!::localtime_r(&when, &local)) return seconds(0);
  int day = (local.tm_wday + 6) % 7;
  int minute = local.tm_hour * 60 + local.tm_min;
  long const minutes = std::min<long>((now - due).count() / 60, LONGEST_WALK_MINUTES);
  seconds allowed(0);
  for (long i = 0; i < minutes && allowed <= enough; ++i) {
    if (schedule.allows(day, minute)) allowed += seconds(60);
    if (--minute < 0) {
      minute = 24 * 60 - 1;
      day = (day + 6) % 7;
    }
  }
  return allowed;
}

}  // namespace

bool overdue(SyncItem const& item, item_status::ItemStatus const& status,
             item_status::TimePoint now) {
  std::string phone;
  if (!item.flags.enabled || status.refused || Synchronize::device_item(item, phone)) return false;
  seconds const pause = longest_pause(item);
  item_status::TimePoint const due = status.last_pass + pause;
  if (now <= due) return false;
  seconds const bound = std::max(pause * OVERDUE_PAUSES, OVERDUE_LEAST);
  return allowed_time(item.flags.schedule, due, now, bound) > bound;
}

}  // namespace KVO_Core
