// An item's settled pairs on disk between runs of the process: a small binary file beside its
// state file, written in blocks and then added to in blocks, each with its own check; a torn or
// damaged block ends what is read. Read and written a block at a time, never held whole. A pair
// read back is trusted only where both files lie on the file systems of the item's roots now, and
// those keep change times: a device number names one file system only while it is mounted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/sync/state/SettledStamps.h"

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

// Hands the pairs kept in `file` whose files lie on those devices to `take` in file order, a later
// record of the same files after an earlier one; none when the file is missing or foreign.
void read_settled_pairs(std::filesystem::path const& file, SettledDevices const& devices,
                        SettledVisit const& take);
std::vector<SettledStamps> read_settled_pairs(std::filesystem::path const& file,
                                              SettledDevices const& devices);

// Replaces `file` durably with the `count` pairs `pairs` hands on (removes it when there are
// none). Throws std::system_error when the file cannot be written; the old file then stays as it
// was.
void write_settled_pairs(std::filesystem::path const& file, std::size_t count,
                         SettledSource const& pairs);
void write_settled_pairs(std::filesystem::path const& file,
                         std::vector<SettledStamps> const& pairs);

// Adds the `count` pairs an item gained (handed on by `gained`; it holds `held` now) to its file,
// synced to disk; the file is written whole from `all` instead where some gained pair `replaces`
// a record in it (a file holds each pair once), or where it is missing, not whole, or holds more
// than twice what the item does. Throws std::system_error as write_settled_pairs does.
void keep_settled_pairs(std::filesystem::path const& file, std::size_t count,
                        SettledSource const& gained, std::size_t held, bool replaces,
                        SettledSource const& all);

}  // namespace KVO_Core
