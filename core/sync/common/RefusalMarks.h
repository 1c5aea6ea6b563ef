// Once-per-condition marks shared by every job of the process.
#pragma once

#include <string>

namespace KVO_Core {

// True when the key was not marked yet (the caller reports it now).
bool mark_refused(std::wstring const& key);
// The condition is gone: a recurrence is reported again.
void clear_refused(std::wstring const& key);

}  // namespace KVO_Core
