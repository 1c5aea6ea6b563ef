// Classifying one file pair: both sides are read once and compared by the item's criteria (size,
// time, content) and, for a two-way item, against the pair's remembered state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/config/SyncItem.h"
#include "core/sync/sides/Place.h"
#include "core/sync/state/SyncState.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

class FileDifference {
 public:
  using Side = Standing;

  enum class Result : int {
    Equal = 0,
    SourceModified = 1,
    DestModified = 2,
    DestNotExists = 3,
    SourceNotExits = 4,
    SourceDriveNotMounted = 5,
    DestDriveNotMounted = 6,
    ContentConflict = 7,
    SourceDeleted = 8,
    DestDeleted = 9,
    BothModified = 10,
    NeitherExists = 11,
    SourceNotReadable = 12,
    DestNotReadable = 13,
  };

  // Keeps base only for a two-way item. An encrypted target drops the content test for the time
  // test; a remote side replaces the content test by size and time.
  FileDifference(std::wstring source, std::wstring dest, CompareItems const& items, SSHPATH ssh,
                 bool two_way, FileState const* base, bool target_encrypted);

  // Reads both sides and classifies them into `result`; gives the source's size as read.
  std::uint64_t operator()();

  // A remote source whose listing gave its size without its time, for a pair without a base:
  // when the local target is missing, the size is all the decision needs, and the read brings
  // the time. Reads the target first, keeping what it found; true when that decided the pair.
  bool decided_by_listed_source();
  Result result_of(Side source_side, Side target_side);
  Result source_missing(bool target_missing) const;
  Result dest_missing() const;
  Result compare_with_base() const;
  // Both sides differ from the base: looking alike then is no proof of equal content.
  bool changed_on_both_sides() const;
  // For such a pair found Equal: the contents decide, a remote side's read for it. Differing
  // contents are a ContentConflict; a side that cannot be read is NotReadable with error_text.
  void compare_changed_pair();
  // A two-way pair met with no remembered state whose sides differ by time or size: which side
  // is newer tells nothing of which one the person wants. Equal bytes leave the result as the
  // times gave it (the older side takes the newer time or copy, which loses nothing); differing
  // ones are BothModified, so that both are kept; a side that cannot be read is NotReadable with
  // error_text.
  void compare_unremembered_pair();
  // The target still shows what the copy recorded in `sent` left there.
  bool target_as_sent() const;
  // For such a target: the source against the one that copy read.
  Result compare_with_sent() const;
  Result compare_metadata(std::filesystem::file_time_type source_time,
                          std::filesystem::file_time_type target_time) const;
  // May change result and error_text (content differs, or a side cannot be read).
  void compare_content(std::filesystem::file_time_type source_time,
                       std::filesystem::file_time_type target_time);
  // A side still shows the size of the base and the time remembered for that same side.
  bool unchanged(std::uint64_t size, std::filesystem::file_time_type time,
                 std::filesystem::file_time_type remembered, bool remote_side) const;
  // A side's time against the time remembered for it: exact at the precision the side keeps
  // (whole seconds on a remote store); the tolerance is only for comparing the two sides.
  static bool same_own_time(std::filesystem::file_time_type time,
                            std::filesystem::file_time_type remembered, bool remote_side);
  // A side's time lies before the time remembered for it, at the same precision.
  static bool older_than(std::filesystem::file_time_type time,
                         std::filesystem::file_time_type remembered, bool remote_side);
  // a lies more than the tolerance after b (whole seconds when a side is remote).
  bool newer(std::filesystem::file_time_type a, std::filesystem::file_time_type b) const;
  // Same size and times within the tolerance.
  bool alike() const;
  bool left_encrypted() const;

  bool source_remote() const { return ssh == SSHPATH::Source || ssh == SSHPATH::Both; }
  bool dest_remote() const { return ssh == SSHPATH::Target || ssh == SSHPATH::Both; }

  std::wstring source;
  std::wstring dest;
  // The sides the two paths lie on; ones left empty are made from ssh when the pair is read.
  PlacePair sides;
  std::uint64_t source_size = 0;
  std::uint64_t dest_size = 0;
  std::filesystem::file_time_type source_mtime{};
  std::filesystem::file_time_type dest_mtime{};
  CompareItems items;
  SSHPATH ssh;
  bool two_way;
  bool target_encrypted;
  FileState const* base;
  Result result = Result::Equal;
  std::wstring error_text;  // the first unreadable side's text
  // The item whose pairs found equal by reading are remembered (SettledPairs); none: every
  // content comparison reads.
  std::wstring const* settled_item = nullptr;
  // Set when a worker ahead of the walk found the pair equal by a reading begun then; the
  // stamps and what the caller set from them are that reading's. Unset: the pair is read here.
  std::optional<std::chrono::system_clock::time_point> read_equal_at;
  // With read_equal_at: the worker found the pair among the item's settled pairs, read nothing.
  bool read_settled = false;
  Utilities::FilesystemUtil::ChangeStamp source_stamp;  // of local sides, as read
  Utilities::FilesystemUtil::ChangeStamp dest_stamp;
  // A local side the caller already found to be a regular file, with what it read into
  // source_size/dest_size, the times and the stamps: not read again.
  bool source_known = false;
  bool dest_known = false;
  // The caller looked the local target's name up in the open folder that should hold it and found
  // nothing: only its volume is asked.
  bool dest_absent = false;
  // Where set: whether the target's time of a file of that size could matter beyond copying it
  // back (a remembered file of that size may be its old name). A two-way pair without a base
  // whose local source is missing then takes a remote target's size from the pass's listing
  // when the time does not matter, and dest_listed says so: dest_mtime is no time of the file.
  std::function<bool(std::uint64_t)> target_time_matters;
  bool dest_listed = false;
  // The same for the source: a pair without a base whose remote source was listed without its
  // time and whose local target is missing takes the source's size from the listing when its
  // time does not matter, and source_listed says so: source_mtime is no time of the file.
  std::function<bool(std::uint64_t)> source_time_matters;
  bool source_listed = false;
  // A one-way pair's last copy onto its target (SentFiles).
  std::optional<SentFile> sent;
  // The item records its copies: a target without a record was not written by it.
  bool records_copies = false;
  // Set when both sides were read and the target no longer shows what that copy left.
  bool sent_outdated = false;
};

// The name of a result as logged ("Undefined" outside 0..13).
std::wstring result_name(FileDifference::Result result);

}  // namespace KVO_Core
