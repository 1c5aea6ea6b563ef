// Staging names: a file is written under "<destination>.kvo-part" and renamed over its destination
// once complete. Walks never take such a name for an entry; whether one is the service's own is
// for the staging record to say (utilities/StagingRecord.h), never the name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace Utilities::staging {

inline constexpr std::wstring_view SUFFIX = L".kvo-part";

// The name ends in ".kvo-part".
bool staging_name(std::wstring_view name);

// "<destination>.kvo-part"; where that name would pass the 255-byte limit of a name, a shorter
// one in the same folder: the name's start, a hash of the whole name and the suffix. The same
// destination always gives the same path.
std::wstring staging_path(std::wstring const& destination);

// The first of staging_path(destination), staging_path(destination + ".1"), ... up to ".99"
// that nothing takes (an lstat finds nothing there); empty when all are taken. A name in use
// may be a user's file: it is passed over, never removed.
std::wstring free_staging_path(std::wstring const& destination);

}  // namespace Utilities::staging
