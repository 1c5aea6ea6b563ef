/*
 * Maps an --entry value to a 0-based index among the refused entries that hold a name, using the
 * count from Config::refused_named, and fails when a name is held more than once.
 */
#include "frontend/RefusedEntryChoice.h"

#include "core/config/Config.h"
#include "frontend/Command.h"
#include "utilities/Util.h"

namespace frontend {

std::size_t refused_entry_meant(std::optional<std::string> const& entry, std::wstring const& name) {
  std::size_t const count = KVO_Core::Config::instance()->refused_named(name);
  std::string const shown = Utilities::util::wstring_to_string(name);
  if (!entry) {
    if (count > 1) fail("fe_item_entry_needed", {shown, std::to_string(count)});
    return 0;
  }
  // A place counts from 1: anything else is a mistake in the command line, not a missing entry.
  if (!whole_number(*entry, 1, UINT64_MAX))
    throw UsageError(text("fe_item_entry_not_a_place", {*entry}));
  // A valid place beyond the count fails here: with 3 entries, --entry 2 gives index 1 and --entry
  // 4 fails.
  auto const number = whole_number(*entry, 1, count);
  if (!number) fail("fe_item_entry_none", {shown, *entry, std::to_string(count)});
  return static_cast<std::size_t>(*number - 1);
}

void check_name_held_once(std::wstring const& name) {
  std::size_t const count = KVO_Core::Config::instance()->refused_named(name);
  if (count > 1)
    fail("fe_item_name_still_twice",
         {Utilities::util::wstring_to_string(name), std::to_string(count - 1)});
}

}  // namespace frontend
