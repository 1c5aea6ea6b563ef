// The status file of a sync item: when it last ran, whether its sides were reachable, how many
// errors the run had and its first one, when it last ran cleanly, and the file systems its local
// roots were on at the last run that reached them. Written by the controller
// after every reported run; read by a front end, which turns it into a state and a sentence.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/config/FileStamp.h"
#include "core/config/StatusFile.h"
#include "core/config/SyncItem.h"

namespace KVO_Core::item_status {

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::seconds>;

inline constexpr char const* HEADER = "pellimoravin-item-status 1";
inline constexpr char const* SOURCE_KEY = "source";
inline constexpr char const* TARGET_KEY = "target";
inline constexpr char const* LAST_PASS_KEY = "last_pass";
inline constexpr char const* REACHABLE_KEY = "reachable";
inline constexpr char const* ERRORS_KEY = "errors";
inline constexpr char const* FIRST_ERROR_KEY = "first_error";
inline constexpr char const* LAST_SUCCESS_KEY = "last_success";
inline constexpr char const* REFUSED_KEY = "refused";
inline constexpr char const* SOURCE_VOLUME_KEY = "source_volume";
inline constexpr char const* TARGET_VOLUME_KEY = "target_volume";
// Written only when the pass left something out; a file without them left nothing out.
inline constexpr char const* LEFT_OUT_KEY = "left_out";
inline constexpr char const* FIRST_LEFT_OUT_KEY = "first_left_out";
// Written while a pass that reached the sides of an item the last pass could not reach runs.
inline constexpr char const* PASS_STARTED_KEY = "pass_started";
inline constexpr std::size_t FIRST_ERROR_LIMIT = 300;

struct ItemStatus {
  std::wstring source;
  std::wstring target;
  TimePoint last_pass{};
  std::optional<TimePoint> last_success;
  bool reachable = false;
  std::uint64_t errors = 0;
  std::wstring first_error;
  // The configuration refused the item: it did not run; first_error says why.
  bool refused = false;
  // The file systems of the local roots at the last pass that reached them (see RootVolume.h);
  // empty for a remote side and in files written before they were kept.
  std::wstring source_volume{};
  std::wstring target_volume{};
  // Entries the last pass left out of the copy on purpose, and the first as "path (why)": they
  // count as warnings.
  std::uint64_t left_out = 0;
  std::wstring first_left_out{};
  // A pass began at this time that reached the sides the stored outcome found unreachable; the
  // record of that pass drops it.
  std::optional<TimePoint> pass_started{};

  friend bool operator==(ItemStatus const&, ItemStatus const&) = default;
};

// The stored status of an item as recorded() gave it, with what told its file apart then: a later
// step of the same pass takes it instead of reading the file again, unless the file changed.
struct Reading {
  std::optional<ItemStatus> status;
  FileStamp stamp;
};

// The file systems of an item's local roots that a run found and took; empty: none taken.
struct RootVolumes {
  std::wstring source;
  std::wstring target;
};

enum class StatusKind : int {
  inactive = 0,
  never = 1,
  ok = 2,
  unreachable = 3,
  errors = 4,
  refused = 5,
  // The last pass could not reach it; the one that now reached it is running.
  running = 6
};

// The system clock now, cut down to whole seconds.
TimePoint current_time();
// The status folder beside the configuration file.
std::filesystem::path directory();
// The stored status; none (nothing logged) when the file is missing, none with one Info line when
// it cannot be read or understood.
std::optional<ItemStatus> read(std::filesystem::path const& path);
// Writes through a temporary file, synced and renamed over the file (DurableWrite.h), one
// "key<TAB>value" line each, the values escaped (utilities/EscapedText.h); false (Info line, the
// old file kept, no temporary left) on failure.
bool write(std::filesystem::path const& path, ItemStatus const& status);
// The stored status of the item, only when it was recorded for its present source and target by
// a pass, and not while the configuration refused it.
std::optional<ItemStatus> of(SyncItem const& item);
// The same, refused or not.
std::optional<ItemStatus> recorded(SyncItem const& item);
// recorded(), kept for a later step.
Reading read_recorded(SyncItem const& item);
// Records a finished run; rewrites the file only when it is new, the outcome or a root's volume
// changed, or 60 s or more passed since the stored last pass (or the clock went back behind it).
// A volume the run did not take keeps the stored one. Gives the status of this run, written or not.
ItemStatus record(SyncItem const& item, LastRun const& run, TimePoint now,
                  RootVolumes const& volumes = {});
// The same over the stored status `earlier` found, which is read again only when its file changed
// since.
ItemStatus record(SyncItem const& item, LastRun const& run, TimePoint now,
                  RootVolumes const& volumes, Reading const& earlier);
// Remembers `volumes` as those of the item's roots (an empty one is not kept), the rest of the
// stored status as it was; with none stored, a status that holds only them (its last pass at the
// epoch) and that of() does not give.
void remember_volumes(SyncItem const& item, RootVolumes const& volumes);
// Marks in the stored status that a pass which reached the sides has begun, when the stored
// outcome (`recorded`, as the pass read it) says they could not be reached; nothing otherwise.
void mark_pass_started(SyncItem const& item, std::optional<ItemStatus> const& recorded,
                       TimePoint now);
// Records that the configuration refuses the item (one error, the reason first), under the same
// rule, keeping the stored volumes; nothing for an entry without a name or whose status file a
// usable item has.
void record_refused(RefusedItem const& item, TimePoint now);
// The text cut to at most `limit` characters where it is longer, its end kept whole (there a
// message says what to do): the middles of the paths before its last path go first, then the
// middle of the text.
std::wstring fitted(std::wstring const& text, std::size_t limit = FIRST_ERROR_LIMIT);
// The sentence for a refused item.
std::wstring refused_text(RefusedItem const& item);
// The state to show and whether it is a problem.
StatusKind kind(SyncItem const& item, std::optional<ItemStatus> const& status);
bool problem(StatusKind kind);
// The translated sentence to show; it names what the last pass left out.
std::wstring text(SyncItem const& item, std::optional<ItemStatus> const& status, TimePoint now);

}  // namespace KVO_Core::item_status
