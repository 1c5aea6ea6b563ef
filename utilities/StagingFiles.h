// Staging names: a file is written under "<destination>.kvo-part" and renamed over its destination
// once complete. Walks never take such a name for an entry; whether one is the service's own is
// for the staging record to say (utilities/StagingRecord.h), never the name.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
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

// A file made empty and exclusively under a staging name: while it is claimed, nobody else's
// file can take that name, the copy's writers open it again (open_new), and only this file is
// ever removed by the name.
struct Made {
  dev_t device = 0;
  ino_t inode = 0;
};

// Makes the empty file at `path` (0600, never through a link) and claims it; nullopt with errno
// set when that fails (EEXIST: the name is taken). `kept_open`: the descriptor it was made with
// is kept for the first writer (open_new) or until the release, which spares the writer two more
// looks into a folder that other copies may be writing to.
std::optional<Made> claim(std::filesystem::path const& path, bool kept_open = false);
// Ends the claim of `path`; with `remove`, removes the file there when it is still the one made.
// False when that file is there and could not be removed, and when the name now lies on another
// file system than the file was made on (its drive is out): it may still be there on its own.
bool release(std::filesystem::path const& path, Made made, bool remove);
// Whether the file made at `path` is gone from it while its file system is still there: a folder
// above it renamed or moved carried it off (or someone removed it).
bool carried_off(std::filesystem::path const& path, Made made);
// "DEVICE:INODE" of a file made, as the record keeps a lost one.
std::string identity_of(Made made);
// For a writer of a staging file: `path` made exclusively, or, when it is a claimed file, the
// descriptor it was kept open with (to the first writer that asks only for O_WRONLY or O_RDWR) or
// opened again while it is still empty; -1 with errno (EEXIST for anything else at that name).
int open_new(std::filesystem::path const& path, int flags, mode_t mode);

}  // namespace Utilities::staging
