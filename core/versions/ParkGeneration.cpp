/*
 * Parks a replaced local file under its next generation name. It lists the folder, picks the
 * number after the highest with next, and renames without overwriting. On success it notes the new
 * generation and its size in the calling thread's journal.
 */
#include "core/versions/ParkGeneration.h"

#include <filesystem>
#include <set>
#include <system_error>

#include "core/versions/GenerationStorage.h"
#include "core/versions/Generations.h"
#include "core/versions/MadeVersions.h"
#include "platform/FolderEntries.h"
#include "utilities/NoClobber.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core::generations {

namespace {

// A name taken between the listing and the rename is tried again with a fresh listing.
constexpr int ATTEMPTS = 3;

}  // namespace

Utilities::FilesystemUtil::FileInfoResult park_refusal(std::wstring const& path,
                                                       std::wstring& parked_as) {
  auto file = Utilities::to_path(path);
  // A bare file name has an empty parent, so the current folder is listed.
  auto folder = file.parent_path().empty() ? std::filesystem::path(".") : file.parent_path();
  std::error_code error;
  for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
    auto const listing = platform::list_folder(folder.native());
    if (listing.error)
      return Utilities::FilesystemUtil::reason_for_failure(
          std::error_code(listing.error, std::generic_category()));
    std::set<std::wstring> names;
    for (auto const& entry : listing.entries)
      names.insert(Utilities::util::string_to_wstring(entry.name));
    auto name = next(path, names);
    // A file_exists result means the name was taken after the listing; the loop then lists again
    // and picks anew.
    error = Utilities::no_clobber::rename(file, Utilities::to_path(name));
    if (!error) {
      parked_as = name;
      // The size is read at the new name after the rename. If it cannot be read, the generation
      // stays unnoted and is never pruned.
      if (MadeVersions* const made = made_versions())
        if (std::optional<std::uint64_t> const size = LocalStorage().file_size(name, {}))
          made->made(name, *size);
      return Utilities::FilesystemUtil::no_failure;
    }
    // Any other error ends the attempts at once. After three file_exists results, the last one is
    // reported.
    if (error != std::errc::file_exists) break;
  }
  return Utilities::FilesystemUtil::reason_for_write_failure(error);
}

}  // namespace KVO_Core::generations
