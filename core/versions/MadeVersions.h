// The versions an item made itself, each with the size its file had when it became one. Only
// these are counted and pruned: a file of the version form that is not here (another client's,
// a person's, one made before versions were noted) is never counted nor removed.
//
// Kept in a journal beside the item's state file: a line is appended as a version is made or
// removed, and the journal is written anew durably when it closes. A line lost to a kill leaves a
// version unnoted, which is then kept for good: never the other way round.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/FileDescriptor.h"

namespace Utilities {
class ThreadContext;
}

namespace KVO_Core::generations {

class MadeVersions {
 public:
  // Reads the journal at `file`; a missing or unreadable one names no version.
  explicit MadeVersions(std::filesystem::path file);
  // Writes the journal anew with the versions it names now, when lines were appended.
  ~MadeVersions();
  MadeVersions(MadeVersions const&) = delete;
  MadeVersions& operator=(MadeVersions const&) = delete;

  // Notes that the file at `path` (as the side addresses it) became a version of `size` bytes.
  void made(std::wstring const& path, std::uint64_t size);
  // The size noted for a version the item made at `path`; none for any other file.
  std::optional<std::uint64_t> size_of(std::wstring const& path) const;
  // Forgets the version at `path`: removed, or no longer the file the item made.
  void forget(std::wstring const& path);

 private:
  void append(std::string const& line);

  std::filesystem::path file_;
  std::map<std::wstring, std::uint64_t> versions_;
  platform::FileDescriptor out_;
  bool appended_ = false;
  mutable std::mutex mutex_;
};

// The calling thread's journal: where versions made are noted and looked up. None outside a
// pass: nothing is then pruned.
MadeVersions* made_versions();

// Makes `versions` the calling thread's for the object's life; nestable.
class UsingMadeVersions {
 public:
  explicit UsingMadeVersions(MadeVersions& versions);
  ~UsingMadeVersions();
  UsingMadeVersions(UsingMadeVersions const&) = delete;
  UsingMadeVersions& operator=(UsingMadeVersions const&) = delete;

 private:
  MadeVersions* previous_;
};

// Makes the calling thread's journal that of a thread that installs `context`.
void hand_on_made_versions(Utilities::ThreadContext& context);

}  // namespace KVO_Core::generations
