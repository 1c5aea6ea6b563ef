// The names a file the system owns is written under before it takes its own name
// (replace_file_durably): "<name>.XXXXXX.tmp", the six X a part unique to the writer. The writer
// makes them and the cleaners of what killed writers left behind recognise them from here alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Utilities::FilesystemUtil {

// What mkstemps replaces by the unique part, and what follows it.
inline constexpr std::string_view TEMPORARY_UNIQUE_PART = "XXXXXX";
inline constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
// All a temporary name adds to the name it was made for.
inline constexpr std::size_t TEMPORARY_ADDED_SIZE =
    1 + TEMPORARY_UNIQUE_PART.size() + TEMPORARY_SUFFIX.size();

// The mkstemps template of a temporary file for `path`; the last TEMPORARY_SUFFIX.size()
// characters are the suffix that mkstemps keeps.
inline std::string temporary_template(std::string_view path) {
  std::string name(path);
  name += '.';
  name += TEMPORARY_UNIQUE_PART;
  name += TEMPORARY_SUFFIX;
  return name;
}

// Whether `candidate` is the name of a temporary file made for a file named `name` (both plain
// file names).
constexpr bool is_temporary_name(std::string_view name, std::string_view candidate) {
  return candidate.size() == name.size() + TEMPORARY_ADDED_SIZE && candidate.starts_with(name) &&
         candidate[name.size()] == '.' && candidate.ends_with(TEMPORARY_SUFFIX);
}

// The name that `candidate` is a temporary file of; none when it is no temporary name of a
// non-empty name.
constexpr std::optional<std::string_view> temporary_owner(std::string_view candidate) {
  if (candidate.size() <= TEMPORARY_ADDED_SIZE) return std::nullopt;
  std::string_view const owner = candidate.substr(0, candidate.size() - TEMPORARY_ADDED_SIZE);
  if (!is_temporary_name(owner, candidate)) return std::nullopt;
  return owner;
}

}  // namespace Utilities::FilesystemUtil
