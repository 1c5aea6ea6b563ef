// The staging file of a copy onto a local destination. Its name is noted in the item's staging
// record before the file is made, so that a kill leaves nothing the next pass cannot tell from a
// user's file of that shape; it is removed unless the copy took.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/sync/sides/StagedCopy.h"
#include "utilities/StagingFiles.h"
#include "utilities/StagingRecord.h"

namespace KVO_Core {

class Staging {
 public:
  // A name in use beside the destination is not ours (the pass cleared our leftovers first): a
  // free one is taken instead, and made at once so that no other file can take it meanwhile;
  // throws SyncException when there is none. `written_here`: the local copy writes it next
  // (through the descriptor it was made with).
  explicit Staging(std::wstring const& destination, bool written_here = false);
  // Removes only the file it made: a file someone else put under the name stays.
  ~Staging();
  Staging(Staging const&) = delete;
  Staging& operator=(Staging const&) = delete;

  std::wstring const& name() const { return name_; }
  std::filesystem::path const& path() const { return path_; }
  // The local copy's open files (nothing open for the other routes).
  StagedCopy& copy() { return copy_; }
  void placed() { placed_ = true; }
  // Puts the staged data on disk, through the file the local copy left open where it did: data
  // of a file that replaces another must be there before the rename makes it visible.
  std::error_code sync_data();

 private:
  StagedCopy copy_;
  std::wstring name_;
  std::filesystem::path path_;
  std::optional<Utilities::staging::Noted> noted_;
  std::optional<Utilities::staging::Made> made_;
  bool placed_ = false;
};

}  // namespace KVO_Core
