// Which of the refused entries of one name a command means, for `item set` and `item remove`:
// two entries of one name (an editor's copy and paste) are both refused, and the person has to
// reach each to mend it. "--entry N" counts them from 1 in file order.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace frontend {

// The index (from 0) among the refused entries of `name` that `entry` (the value of --entry)
// names; 0 without it. Failure when several entries hold the name and none is named, or when
// the number names none of them.
std::size_t refused_entry_meant(std::optional<std::string> const& entry, std::wstring const& name);

// Failure when the name is held by another refused entry as well: an entry mended under it would
// be refused again by the next reading.
void check_name_held_once(std::wstring const& name);

}  // namespace frontend
