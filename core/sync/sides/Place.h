// One side of an item, local or remote: what the engine asks of a place where files live. An
// item run holds its two sides from its start; every path given to a side lies on that side.
// Failures come back as values (a PlaceFailure, a CopyFailure, none or an incomplete listing);
// no operation throws for a failed file operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/config/SyncItem.h"
#include "core/remote/Presence.h"
#include "core/run/CopyResult.h"
#include "core/run/UploadCondition.h"
#include "core/sync/sides/CopyFailure.h"
#include "core/versions/GenerationStorage.h"
#include "utilities/FailureReasons.h"
#include "utilities/FilesystemUtil.h"

namespace KVO_Core {

// Why a side operation failed: the reason, the path it concerned and, where known, a text that
// says more than the reason's own.
struct PlaceFailure {
  Utilities::FilesystemUtil::FileInfoResult reason = Utilities::FilesystemUtil::no_failure;
  std::wstring path;
  std::wstring detail;
  // Said instead of the reason's own text where a remote failure knew better (the name of a
  // host the resolver does not know); empty otherwise.
  std::wstring reason_text = {};

  explicit operator bool() const { return reason != Utilities::FilesystemUtil::no_failure; }
};

// What was seen of one file.
struct ObservedFile {
  std::uint64_t size = 0;
  std::filesystem::file_time_type mtime{};
};

// How a side stands when one file is observed.
enum class Standing : int { Present = 0, Missing = 1, Unavailable = 2, Unreadable = 3 };

enum class EntryKind : int { File, Directory, Link, Other };

// One entry of a listing; a link is a Link whatever it leads to.
struct PlaceEntry {
  std::wstring name;
  EntryKind kind = EntryKind::Other;
  std::uint64_t size = 0;  // a file's, where the listing tells it (remote sides)
  // What a link leads to, followed to its end, where the listing tells it (local sides); none
  // when it leads nowhere.
  std::optional<EntryKind> leads_to = std::nullopt;
  // False for a local name that is not valid UTF-8: `name` only stands in for it and names
  // another file.
  bool decodable = true;

  // The kind with a link followed; none for a link that leads nowhere or is not told.
  std::optional<EntryKind> followed() const {
    return kind == EntryKind::Link ? leads_to : std::optional(kind);
  }
};

// A listing that failed or was cut short is not complete: what it misses is not gone. An
// incomplete listing carries the reason where one is known, and a local one the system's error.
struct PlaceListing {
  std::vector<PlaceEntry> entries;
  bool complete = true;
  PlaceFailure failure;
  std::error_code error = {};
};

// What stands at a path, a link not followed (a missing path: every field false).
struct EntryInfo {
  bool exists = false;
  bool is_link = false;
  bool is_dir = false;
  bool target_is_dir = false;
  bool resolves = false;
  std::wstring target;  // the link text; empty when unreadable or not a link
};

// Thrown by the walks when a listing failed (logged and reported where it failed), so that
// nothing below that folder counts as gone.
class ListingFailed : public std::runtime_error {
 public:
  explicit ListingFailed(std::wstring const& path);
};

// A rename that must not replace: a taken destination is its own outcome.
enum class Renamed { Done, Taken, Failed };

class Place {
 public:
  virtual ~Place() = default;

  // Whether the side is an account's (a server or a web store) rather than this machine. Ask
  // the abilities below where one of them is the reason.
  virtual bool remote() const = 0;

  // Abilities of the side. A write is staged under a local staging name on this side and
  // published by a rename.
  bool stages_locally() const { return !remote(); }
  // Permission bits and exact modification times are kept as given and read back as kept.
  bool keeps_rights_and_times() const { return !remote(); }
  // Paths may carry a volume spec and lie on a volume that can be absent (not mounted).
  bool has_volumes() const { return !remote(); }
  // Files can be read cheaply enough to compare their content, and opened to check a read.
  bool compares_content() const { return !remote(); }
  // A copy from this side gives the file it makes permission bits of its own (a local file's, a
  // server's); else the side that receives it chooses them.
  virtual bool brings_mode() const = 0;
  // Several copies onto this side may run at once, each on a thread of its own. Copies from any
  // side may: the limits that make a store take one copy at a time are on writes.
  virtual bool copies_at_once() const = 0;
  // Whether a path names something of this side's kind (a remote side: its account's paths).
  virtual bool holds(std::wstring const& path) const = 0;

  // Whether this side can hold `name` as one entry of a folder (a name listed on the other side).
  virtual bool can_name(std::wstring const& name) const = 0;
  // The entries of a folder except "." and ".." in the order the side gives them; remotely the
  // listing logs and reports its own failure.
  virtual PlaceListing list(std::wstring const& folder) const = 0;
  // The same of a folder the caller holds open at `folder_fd` (a local side reads the
  // descriptor; others list the path).
  virtual PlaceListing list_open(std::wstring const& folder, int) const { return list(folder); }
  // Reads one file's size and time. Missing, Unavailable (no volume, no server) and Unreadable
  // come with their line logged; an unreadable side's text goes to error_text when that is
  // still empty. Anything but a file at the path (a folder) is Unreadable. The stamp (local
  // sides only) may be null.
  virtual Standing observe(std::wstring const& path, ObservedFile& seen, std::wstring& error_text,
                           Utilities::FilesystemUtil::ChangeStamp* stamp = nullptr) const = 0;
  // Size and time when the file is Present; none otherwise.
  std::optional<ObservedFile> observe(std::wstring const& path) const;
  // observe for a path whose name the caller has just looked up in its open folder and not
  // found: Missing without a line of its own, or Unavailable with its line.
  virtual Standing observe_absent(std::wstring const& path, std::wstring& error_text) const {
    ObservedFile seen;
    return observe(path, seen, error_text);
  }
  // A copy has just put a file at the path: a later absence is a new one, to be said again.
  virtual void arrived(std::wstring const&) const {}
  // What stands at the path; none when that cannot be told.
  virtual std::optional<EntryInfo> entry(std::wstring const& path) const = 0;
  // Whether anything stands at the path; false when unknown.
  virtual bool exists(std::wstring const& path) const = 0;
  // Whether a folder stands at the path, telling a failure from an answer.
  virtual Presence folder(std::wstring const& path) const = 0;
  // The canonical absolute path; none on failure.
  virtual std::optional<std::wstring> real_path(std::wstring const& path) const = 0;

  // Writes `path` on this side, a name that nothing else uses (a staging name locally), with the
  // bytes of `from` on `from_side`. Failed fills failure; Cancelled on a stop request.
  CopyResult write(Place const& from_side, std::wstring const& from, std::wstring const& path,
                   CopyFailure& failure) const {
    return write(from_side, from, path, {}, {}, failure);
  }
  // The same, keeping the file that a side which places its own writes (not stages_locally)
  // replaces at `path`: it moves to `keep_old_as`, never replacing anything there, only once the
  // new file is complete, right before that takes its name. A write that fails or stops leaves
  // it under `path`. Empty: nothing is kept. Such a side takes `path` only while what stands
  // there keeps `condition` (what the pass saw), else fails with target_file_changed.
  virtual CopyResult write(Place const& from_side, std::wstring const& from,
                           std::wstring const& path, std::wstring const& keep_old_as,
                           UploadCondition const& condition, CopyFailure& failure) const = 0;
  // Once the size a complete listing of this pass showed for the file at `path`, where the
  // listing gave no time a look would give; none otherwise.
  virtual std::optional<std::uint64_t> listed_size(std::wstring const&) const {
    return std::nullopt;
  }
  // Once after a write of `path` on this side: the size the store's answer to it proved; none
  // where only a look at the path can tell.
  virtual std::optional<std::uint64_t> written_size(std::wstring const&) const {
    return std::nullopt;
  }
  // Whether writes of `path` are known to leave the side's own time on the file rather than the
  // one they were given (a server that stamps its uploads with its own clock).
  virtual bool drops_times(std::wstring const&) const { return false; }
  // The bytes of `path` into a new local file (the reading half of a write onto a local side).
  virtual CopyResult read_into(std::wstring const& path, std::wstring const& local_file,
                               CopyFailure& failure) const = 0;
  // Gives a staged file its final name, replacing what stands there only when asked.
  virtual PlaceFailure publish(std::wstring const& staged, std::wstring const& path,
                               bool replace) const = 0;
  // Renames without replacing anything at `to`.
  virtual Renamed rename(std::wstring const& from, std::wstring const& to,
                         PlaceFailure& failure) const = 0;
  // Removes one file or link (a missing one: file_not_exist).
  virtual PlaceFailure remove_file(std::wstring const& path) const = 0;
  // Deletes a user's file the way the settings ask (locally into the bin where asked); a
  // missing one: file_not_exist.
  virtual PlaceFailure discard(std::wstring const& path) const = 0;
  // Removes one empty folder; one that is not empty is left and gives file_conflict.
  virtual PlaceFailure remove_empty_folder(std::wstring const& path) const = 0;
  // Makes the folder and its missing parents. With rights (its counterpart's on the other side),
  // the folder takes them, the owner keeping full rights over it, and is nobody else's before;
  // parents made on the way get no more than those rights and the side's default.
  virtual PlaceFailure make_folders(std::wstring const& path,
                                    std::optional<std::filesystem::perms> rights) const = 0;
  PlaceFailure make_folders(std::wstring const& path) const {
    return make_folders(path, std::nullopt);
  }
  // The permission bits of the folder at the path where this side keeps them for the files it
  // holds; none otherwise and when they cannot be read.
  virtual std::optional<std::filesystem::perms> folder_rights(std::wstring const& path) const = 0;
  virtual PlaceFailure set_time(std::wstring const& path,
                                std::filesystem::file_time_type const& time) const = 0;
  virtual PlaceFailure set_rights(std::wstring const& path,
                                  std::filesystem::perms rights) const = 0;
  // The link text at the path; none when it is no link or cannot be read.
  virtual std::optional<std::wstring> read_link(std::wstring const& path) const = 0;
  // Makes a link holding text at path (a folder link where the system tells them apart).
  virtual PlaceFailure make_link(std::wstring const& text, std::wstring const& path,
                                 bool to_folder) const = 0;

  virtual bool read_only(std::wstring const& path) const = 0;
  // Free room for a write at path {bytes, known}.
  virtual std::pair<std::uint64_t, bool> room(std::wstring const& path,
                                              bool old_destination_kept) const = 0;
  virtual bool keeps_links(std::wstring const& path) const = 0;
  // Whether a listing of the folder may answer the looks at the files it shows, so that a pass
  // that would look at each of them lists the folder first.
  virtual bool listing_answers_looks(std::wstring const&) const { return false; }
  // The reason a write that found no room gives.
  virtual Utilities::FilesystemUtil::FileInfoResult full_reason() const = 0;
  // How the generations of this side's files are listed and removed.
  virtual generations::Storage const& generation_storage() const = 0;
};

// The listings of one folder pair, a side's where it was taken.
struct PairListings {
  std::optional<PlaceListing> source;
  std::optional<PlaceListing> target;
};

// The two sides of an item run.
struct PlacePair {
  std::shared_ptr<Place const> source;
  std::shared_ptr<Place const> target;
};

// The side for an item's side (a local one when there is none); a remote side looks its account
// up once, when first asked.
std::shared_ptr<Place const> place_of(SyncItem const& item, std::unique_ptr<SyncPath> const& side);
PlacePair sides_of(SyncItem const& item);
// The side a path of the run lies on.
Place const& side_holding(PlacePair const& sides, std::wstring const& path);

}  // namespace KVO_Core
