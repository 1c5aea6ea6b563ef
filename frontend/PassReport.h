// What a pass run by the front end left for a person: its notes and unreachable sides.
#pragma once

#include "frontend/ItemPass.h"

namespace frontend {

// Prints warnings and errors of the pass on stderr; true when none of them is an error and
// every side was reachable and the pass was not interrupted.
bool print_pass_notes(PassOutcome const& outcome);

}  // namespace frontend
