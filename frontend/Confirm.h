// Asking the person at the terminal before a step that cannot be taken back.
#pragma once

namespace frontend {

// Asks the translated question (ending in "[y/N]") on stderr and reads one line of standard
// input; true only for a yes.
bool asked_yes(char const* question_id);

}  // namespace frontend
