/*
 * Finds, names and prunes the numbered backup generations of a file. numbers parses
 * "<name>.bak.<n>" entries out of a sorted name set, and next picks the number after the highest.
 * surplus keeps only the generations that the calling thread's journal says this item made, at an
 * unchanged size; remove_all then deletes those beyond the limit. prune chains a listing, surplus
 * and remove_all. The journal from made_versions is the only shared state, and without one nothing
 * is pruned.
 */
#include "core/versions/Generations.h"

#include <algorithm>

#include "core/versions/MadeVersions.h"
#include "utilities/Logging.h"
#include "utilities/Translation.h"

namespace KVO_Core::generations {

std::wstring file_name_of(std::wstring const& path) {
  auto slash = path.rfind(L'/');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

namespace {

// This cap keeps the value within range: eighteen nines is below 2^64, so value * 10 + digit
// cannot overflow.
constexpr std::size_t MAX_DIGITS = 18;

}  // namespace

std::set<std::wstring> siblings(std::wstring const& path, Storage const& side) {
  return side.list(side.holder_of(path)).names;
}

std::set<std::wstring> version_names(Folder const& folder) {
  std::set<std::wstring> names = folder.names;
  // Dropping subfolders means a folder named like a generation is never counted or removed.
  for (std::wstring const& subfolder : folder.subfolders) names.erase(subfolder);
  return names;
}

std::vector<std::uint64_t> numbers(std::wstring const& path,
                                   std::set<std::wstring> const& siblings) {
  auto prefix = file_name_of(path) + FATHER_SON_SUFFIX;
  std::vector<std::uint64_t> found;
  // The set is sorted, so every name with the prefix lies in one run from lower_bound on. The
  // first name without the prefix ends the search.
  for (auto it = siblings.lower_bound(prefix); it != siblings.end(); ++it) {
    if (it->compare(0, prefix.size(), prefix) != 0) break;
    auto rest = std::wstring_view(*it).substr(prefix.size());
    // Rejects a name that ends right after ".bak.", and any tail longer than 18 characters, before
    // parsing.
    if (rest.empty() || rest.size() > MAX_DIGITS) continue;
    if (!std::all_of(rest.begin(), rest.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }))
      continue;
    std::uint64_t value = 0;
    // Leading zeros vanish: "007" parses to 7, so "a.bak.7" and "a.bak.007" both yield 7.
    for (wchar_t c : rest) value = value * 10 + static_cast<std::uint64_t>(c - L'0');
    found.push_back(value);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::wstring generation(std::wstring const& path, std::uint64_t n) {
  return path + FATHER_SON_SUFFIX + std::to_wstring(n);
}

std::wstring next(std::wstring const& path, std::set<std::wstring> const& siblings) {
  auto found = numbers(path, siblings);
  return generation(path, found.empty() ? 1 : found.back() + 1);
}

std::wstring next(std::wstring const& path, Storage const& side) {
  return next(path, siblings(path, side));
}

std::vector<std::wstring> surplus(std::wstring const& path, Folder const& listed,
                                  Storage const& side, std::uint16_t keep) {
  std::vector<std::wstring> names;
  MadeVersions* const made = made_versions();
  // Without a journal, no generation is known to be the item's own, so none qualifies.
  if (keep == 0 || !made) return names;
  std::vector<std::wstring> own;
  std::optional<std::uint64_t> previous;
  for (std::uint64_t const number : numbers(path, version_names(listed))) {
    // A value spelled twice with leading zeros: the name without them is the one made.
    if (number == previous) continue;
    previous = number;
    std::wstring name = generation(path, number);
    // Only names the journal holds are candidates; all others are left alone.
    std::optional<std::uint64_t> const noted = made->size_of(name);
    if (!noted) continue;
    // When the size cannot be told, the file is kept and the journal is left untouched.
    std::optional<std::uint64_t> const size = side.file_size(name, listed);
    if (!size) continue;
    if (*size != *noted) {
      Utilities::log_at(Utilities::LogLevel::Debug, L"not the version made, so kept: " + name);
      // Dropping the entry makes later passes skip this file at the journal check as well.
      made->forget(name);
      continue;
    }
    own.push_back(std::move(name));
  }
  if (own.size() <= keep) return names;
  // own is in ascending number order, so its first size() - keep names are the oldest. For
  // example, five own generations with keep 2 yield the three lowest.
  names.assign(own.begin(), own.end() - keep);
  return names;
}

void prune(std::wstring const& path, Storage const& side, std::uint16_t keep) {
  // This check comes before any listing, so keep 0 or a missing journal costs no folder read.
  if (keep == 0 || !made_versions()) return;
  remove_all(surplus(path, side.list(side.holder_of(path)), side, keep), side);
}

std::size_t remove_all(std::vector<std::wstring> const& names, Storage const& side) {
  std::size_t removed = 0;
  MadeVersions* const made = made_versions();
  for (auto const& name : names) {
    if (side.remove_file(name)) {
      ++removed;
      // Names are forgotten only after a successful removal, so a failed one stays noted and a
      // later pass can try it again.
      if (made) made->forget(name);
      Utilities::Logging::instance().log(
          Utilities::LogLevel::Info, Utilities::translation::translate("generation_removed"), name);
    } else {
      Utilities::Logging::instance().log(
          Utilities::LogLevel::Warning, Utilities::translation::translate("generation_not_removed"),
          name);
    }
  }
  return removed;
}

}  // namespace KVO_Core::generations
