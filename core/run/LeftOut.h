// Entries a pass leaves out of the copy on purpose: a special file, a name that is not UTF-8, a
// file whose target is newer, a name the target holds as another entry's. They are counted per item
// run, so that a person learns of them where the item's state is shown, not only in the log. The
// controller installs the list for the run; without one the report functions only give their hints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/run/ThreadCurrent.h"

namespace KVO_Core {

struct LeftOutEntry {
  std::wstring path;  // for a name that is not UTF-8: its folder
  std::wstring why;   // translated

  // "path (why)"
  std::wstring text() const;
  friend bool operator==(LeftOutEntry const&, LeftOutEntry const&) = default;
};

struct LeftOut {
  static constexpr std::size_t MAX_LISTED = 100;

  std::uint64_t count = 0;
  std::vector<LeftOutEntry> listed;  // the first MAX_LISTED, in the order met

  void add(char const* why_id, std::wstring const& path);
};

// Makes the list (null: none) the thread's current one for the guard's life; nests.
using LeftOutGuard = ThreadCurrentGuard<LeftOut>;

// A special file (device, pipe, socket) that is not copied: a report hint and one entry left out.
void report_special_file_skipped(std::wstring const& path);
// A name in `folder` that is not valid UTF-8 and is neither copied nor deleted: a report hint and
// one entry left out.
void report_undecodable_name_skipped(std::wstring const& folder);
// A file not copied because its target is newer: one entry left out (the log tells it itself).
void report_target_newer(std::wstring const& path);
// A source entry not synced because the target holds its name as another source entry's (it
// folds letter case or normalises Unicode): one entry left out.
void report_name_held_on_target(std::wstring const& path);
// An entry a remote listing gave under a name no file or folder here can have: one entry left out.
void report_listing_entry_skipped(std::wstring const& path);

}  // namespace KVO_Core
