// What a one-way item remembers of the files it copied onto its target: the source as the copy
// read it and the target as the copy left it (an equal pair found without such a record is taken
// as such a copy). While the target still shows that size and stamp nobody has changed it since,
// so the source's own size and time tell whether the pair is due again, also when a source is
// replaced by an older file or the store stamps uploads with its own clock; a target changed on
// a server no longer shows it and is compared as before, and a local one changed by another hand
// is kept. Keyed like the state's entries; used by the one thread that runs the item; no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace KVO_Core {

struct SentFile {
  std::uint64_t source_size = 0;
  std::filesystem::file_time_type source_time{};
  std::uint64_t target_size = 0;
  std::filesystem::file_time_type target_time{};
  // Met in the pass under way: not part of the record. A flag here rather than a set of keys
  // beside the map, which would hold every key twice.
  bool met = false;

  friend bool operator==(SentFile const& a, SentFile const& b) {
    return a.source_size == b.source_size && a.source_time == b.source_time &&
           a.target_size == b.target_size && a.target_time == b.target_time;
  }
};

class SentFiles {
 public:
  // The record of key, marked met in this pass; none when there is none.
  std::optional<SentFile> meet(std::wstring const& key);
  void remember(std::wstring const& key, SentFile file);
  void forget(std::wstring const& key);
  // Marks every record at or below the directory key met ("" for all): a folder that could not
  // be listed forgets nothing.
  void keep_below(std::wstring const& directory_key);
  // Drops every record not met in this pass and starts the next one.
  void forget_unmet();

  std::map<std::wstring, SentFile> files;
  bool changed = false;
};

}  // namespace KVO_Core
