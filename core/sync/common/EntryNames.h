// Names a walk meets that are no entry of the user's: staging names and names that are not
// valid UTF-8.
#pragma once

#include <string>

namespace KVO_Core {

// A staging name (".kvo-part") met by a walk: never an entry, and never removed by the walk
// (the pass cleared the leftovers its staging record names before it began).
bool staging_entry(std::wstring const& name);
// The same for the entry at `path` of a local side (`local`), which is removed when it is a staging
// file of this pass's item that a renamed folder carried there (the staging record names it lost).
bool staging_entry(std::wstring const& name, std::wstring const& path, bool local);

// A file name that is not valid UTF-8 cannot be named safely: such an entry of `directory`
// is skipped with a report hint. True when the name (raw bytes) must be skipped.
bool skip_undecodable(std::string const& name, std::wstring const& directory);
// The report hint of such an entry of `directory`.
void report_undecodable(std::wstring const& directory);

}  // namespace KVO_Core
