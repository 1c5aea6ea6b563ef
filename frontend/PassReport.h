// What a pass run by the front end left for a person: its notes and unreachable sides.
#pragma once

#include <string>

#include "frontend/ItemPass.h"

namespace frontend {

// An error note, an unreachable side or an interruption: the pass did not do all it had to.
bool pass_failed(PassOutcome const& outcome);

// Prints warnings and errors of the pass on stderr; true when none of them is an error and
// every side was reachable and the pass was not interrupted.
bool print_pass_notes(PassOutcome const& outcome);

// The same notes for a --json output: the members "notes" (each with its "level", "warning" or
// "error", and "text") and "unreachable" (texts), without the braces around them.
std::string pass_notes_json(PassOutcome const& outcome);

}  // namespace frontend
