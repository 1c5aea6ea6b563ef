// The one entry type of every web store's stat and list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace KVO_Core::webdav {

struct Entry {
  std::string name;  // UTF-8, the last component of the path; in a listing a plain entry name
  bool is_dir = false;
  std::uint64_t size = 0;  // 0 for a folder and when the store names none
  std::int64_t mtime = 0;  // Unix seconds; 0 when the store names none
  // Of a listed file whose listing time is not the one stat gives (WebStore::lists_file_times
  // false), that time where the store knows it all the same.
  std::optional<std::int64_t> stat_mtime = std::nullopt;

  friend bool operator==(Entry const&, Entry const&) = default;
};

// A folder's entries as its listing gave them, and how many entries the listing left out (names
// no entry here can carry): a folder whose listing left something out is not empty, though no
// entry shows it. A caller that only walks the entries takes it as the vector it is.
struct Listing : std::vector<Entry> {
  std::size_t left_out = 0;
};

}  // namespace KVO_Core::webdav
