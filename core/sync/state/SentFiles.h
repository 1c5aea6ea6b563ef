// What a one-way item remembers of the files it copied onto its target: the source as the copy
// read it and the target as the copy left it (an equal pair found without such a record is taken
// as such a copy). While the target still shows that size and stamp nobody has changed it since,
// so the source's own size and time tell whether the pair is due again, also when a source is
// replaced by an older file or the store stamps uploads with its own clock; a target changed on
// a server no longer shows it and is compared as before, and a local one changed by another hand
// is kept. Keyed like the state's entries; used by the one thread that runs the item; no lock.
// A large tree holds a record for each of its files: the records read from the state file are
// kept in one sorted table with their keys in UTF-8, side by side, and only those made since in a
// map.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace KVO_Core {

struct SentFile {
  std::uint64_t source_size = 0;
  std::filesystem::file_time_type source_time{};
  std::uint64_t target_size = 0;
  std::filesystem::file_time_type target_time{};

  friend bool operator==(SentFile const&, SentFile const&) = default;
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

  // Room for `records` records of keys of `key_bytes` in UTF-8 in all, before they are added.
  void reserve(std::size_t records, std::size_t key_bytes);
  // A record as the state file holds it, in any order: of two of one key the later stands.
  void add(std::wstring const& key, SentFile file);
  bool empty() const;
  std::size_t size() const;
  void clear();
  // Hands each record on in key order.
  void visit(std::function<void(std::wstring const& key, SentFile const& file)> const& take) const;
  std::vector<std::pair<std::wstring, SentFile>> records() const;

  bool changed = false;

 private:
  // A few dozen bytes beside its key.
  struct Record {
    std::uint32_t key_at = 0;  // in keys_
    std::uint16_t key_size = 0;
    bool met = false;
    bool gone = false;  // forgotten: left out from now on
    SentFile file;
  };
  struct Added {
    SentFile file;
    bool met = true;
  };
  std::string_view key_of(Record const& record) const;
  // The record of key in the table; null when there is none (or it is gone).
  Record* find(std::string const& key);
  // Sorts what add() put in the table out of order.
  void order() const;
  // Takes what was made since into the table and leaves the gone out.
  void compact();

  mutable std::string keys_;
  mutable std::vector<Record> table_;
  mutable bool ordered_ = true;
  std::map<std::string, Added> added_;
  std::size_t gone_ = 0;
};

}  // namespace KVO_Core
