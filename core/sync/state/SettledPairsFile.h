// An item's settled pairs on disk between runs of the process: a small binary file beside its
// state file, a block per folder (the folder's key, its pairs, a check of both), each pair in a
// record that holds no device: the file's head names the devices of the item's roots. A pass reads
// the block of a folder when its walk comes to the folder and writes the pairs the folder keeps
// as the walk leaves it, into a new file that replaces the old one once the pass is complete;
// nothing is held whole. A torn or damaged block ends what is read. A pair read back is trusted
// only where the item's roots lie on the devices the file names, and those keep change times: a
// device number names one file system only while it is mounted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/sync/state/SettledStamps.h"
#include "platform/FileDescriptor.h"

namespace KVO_Core {

// The devices of an item's two roots, each where its file system keeps change times.
struct SettledDevices {
  std::optional<std::uint64_t> source;
  std::optional<std::uint64_t> target;
};

// For local root paths; a root that is missing is looked for as its parent folder.
SettledDevices settled_devices(std::wstring const& source_root, std::wstring const& target_root);

// Takes one pair.
using SettledVisit = std::function<void(SettledStamps const&)>;
// Hands pairs to a visit one at a time.
using SettledSource = std::function<void(SettledVisit const&)>;

// The pairs kept for one pass of an item: the old file read a folder at a time, the new one
// written a folder at a time, where an unchanged folder's blocks are taken from the old file as
// they are; a pass that changed nothing writes nothing. Used by the one thread that runs the item.
class SettledPairsFile {
 public:
  // Reads only where each folder's block lies. A file that is missing, foreign, of an earlier
  // form or of other devices holds nothing; so does any file where a root's device is unknown.
  SettledPairsFile(std::filesystem::path file, SettledDevices devices);
  SettledPairsFile(SettledPairsFile const&) = delete;
  SettledPairsFile& operator=(SettledPairsFile const&) = delete;

  // How many pairs the old file holds for these devices.
  std::size_t held() const { return held_; }
  SettledDevices const& devices() const { return devices_; }
  // How many records the old file holds for the folder, damaged ones included.
  std::size_t held(std::uint64_t folder) const;
  // Hands the old file's pairs of the folder to `take`, devices filled in.
  void read(std::uint64_t folder, SettledVisit const& take) const;
  // Adds the folder's `count` pairs to the new file. Throws std::system_error; the old file then
  // stays.
  void write(std::uint64_t folder, std::size_t count, SettledSource const& pairs);
  // Adds the old file's blocks of the folder to the new file as they are: for a folder whose
  // pairs are all those read from them, none changed. Nothing is written until finish.
  void keep(std::uint64_t folder);
  std::size_t written() const { return written_; }
  // The new file replaces the old one durably (a file of no pairs is removed). Throws
  // std::system_error; the old file then stays as it was.
  void finish();

 private:
  struct Block {
    std::uint64_t at;
    std::uint64_t count;
  };
  // A run of the new file's blocks: bytes of the old file kept, or of the unnamed file.
  struct Piece {
    bool old;
    std::uint64_t at;
    std::uint64_t size;
  };
  void add_piece(bool old, std::uint64_t at, std::uint64_t size);

  std::filesystem::path file_;
  SettledDevices devices_;
  platform::FileDescriptor old_;
  // Where each folder's blocks lie in the old file.
  std::unordered_map<std::uint64_t, std::vector<Block>> blocks_;
  std::size_t held_ = 0;
  platform::FileDescriptor new_;  // the blocks written anew; unnamed
  std::uint64_t new_size_ = 0;
  // The new file after its head, in order; runs that follow each other in their file are joined.
  std::vector<Piece> pieces_;
  std::size_t written_ = 0;
};

// Every pair kept in `file` for those devices with its folder, in file order; for checks.
struct SettledRecord {
  std::uint64_t folder = 0;
  SettledStamps pair;
};
std::vector<SettledRecord> read_settled_pairs(std::filesystem::path const& file,
                                              SettledDevices const& devices);
// Replaces `file` with these pairs, a block for each run of records of one folder.
void write_settled_pairs(std::filesystem::path const& file, SettledDevices const& devices,
                         std::vector<SettledRecord> const& records);

}  // namespace KVO_Core
