// Placing a link: made under a free "<place>[.n].kvo-link" noted in the staging record, read back,
// moved onto the place by one rename; what stood there is parked under a name that was free (never
// replacing anything) and removed, kept as a generation, or put back when the rename fails.
#include <cerrno>

#include "core/config/RemotePaths.h"
#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/links/SyncLink.h"
#include "core/sync/pass/OpenFolders.h"
#include "core/sync/sides/SideFolders.h"
#include "core/versions/Generations.h"
#include "core/versions/MadeVersions.h"
#include "utilities/Links.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace fs = std::filesystem;
using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;

namespace {

constexpr FileInfoResult WRITE_ERROR = FileInfoResult::file_info_write_error;
constexpr FileInfoResult LINK_ERROR = FileInfoResult::symbolic_link_error;
constexpr int MAX_NAME_TRIES = 1000;

// A link moved to its generation is noted with its size as the side tells it; one that cannot be
// told is never pruned.
void note_version(std::wstring const& name, generations::Storage const& storage) {
  generations::MadeVersions* const made = generations::made_versions();
  if (!made) return;
  try {
    generations::Folder const listed = storage.list(storage.holder_of(name));
    if (std::optional<std::uint64_t> const size = storage.file_size(name, listed))
      made->made(name, *size);
  } catch (std::exception const& e) {
    Utilities::log_at(LogLevel::Debug, L"version not noted: " + name + L": " +
                                           Utilities::util::string_to_wstring(e.what()));
  }
}

bool link_place_taken(std::wstring const& path, Place const& side) {
  std::optional<EntryInfo> const info = side.entry(path);
  return info && info->exists;
}

// A free staging name beside the place: "<place>.kvo-link", "<place>.1.kvo-link", ... A name in
// use is not ours (the pass cleared our leftovers first), maybe a user's link; none when all
// are taken.
std::wstring free_staging_name(std::wstring const& path, Place const& side) {
  for (int n = 0; n < 100; ++n) {
    std::wstring const candidate =
        path + (n == 0 ? std::wstring() : L"." + std::to_wstring(n)) + L".kvo-link";
    if (!link_place_taken(candidate, side)) return candidate;
  }
  return {};
}

// Whether a request may have been carried out though its answer was lost.
bool maybe_done(FileInfoResult reason) {
  return reason == FileInfoResult::connection_lost || reason == FileInfoResult::connection_timeout;
}

FileInfoResult rename_over(std::wstring const& from, std::wstring const& to, Place const& side) {
  Utilities::log_at(LogLevel::Info, L"rename_file", from, to);
  PlaceFailure const failure = side.publish(from, to, true);
  if (failure && !failure.detail.empty())
    Utilities::log_at(LogLevel::Error, translate("file_rename_error") + from + L" -> " + to +
                                           L": " + failure.detail);
  return failure.reason;
}

// Moves from onto a free name: the first candidate that a no-clobber rename takes; -1 when the
// candidate was taken.
FileInfoResult rename_to_free(std::wstring const& from, std::wstring const& candidate,
                              Place const& side) {
  PlaceFailure failure;
  switch (side.rename(from, candidate, failure)) {
    case Renamed::Done:
      return FileInfoResult{};
    case Renamed::Taken:
      return static_cast<FileInfoResult>(-1);
    default:
      return failure.reason;
  }
}

}  // namespace

bool SyncLink::create(fs::path const& text, bool directory, End const& place) {
  Place const& side = *place.side;
  std::wstring const staged = free_staging_name(place.path, side);
  if (staged.empty()) {
    refused(place, WRITE_ERROR);
    return false;
  }
  // Noted before it is made, so that a kill leaves nothing the next pass cannot tell from a
  // user's link of that shape; the link is made only where nothing is, and only it is removed.
  using Utilities::staging::Kind;
  Utilities::staging::Noted noted({side.remote() ? Kind::Remote : Kind::Local, staged, {}});
  if (PlaceFailure const failure = side.make_link(Utilities::from_path(text), staged, directory)) {
    if (maybe_done(failure.reason)) noted.keep();
    refused(place, failure.reason);
    return false;
  }
  auto const drop = [&] {
    if (side.remove_file(staged)) noted.keep();
  };
  std::wstring const read_back = side.read_link(staged).value_or(std::wstring());
  if (read_back != Utilities::from_path(text)) {
    drop();
    refused(place, LINK_ERROR);
    return false;
  }
  if (put_in_place(staged, place)) return true;
  drop();
  return false;
}

std::optional<std::wstring> SyncLink::park(End const& place) {
  Place const& side = *place.side;
  if (!link_place_taken(place.path, side)) return std::wstring();
  FileInfoResult reason = WRITE_ERROR;
  for (int attempt = 0; attempt < MAX_NAME_TRIES; ++attempt) {
    std::wstring candidate;
    if (item.flags.fatherSonPrinciple) {
      candidate = generations::next(place.path, side.generation_storage());
    } else {
      candidate = place.path + L".bak";
      for (int n = 1; link_place_taken(candidate, side); ++n)
        candidate = place.path + L".bak" + std::to_wstring(n);
    }
    reason = rename_to_free(place.path, candidate, side);
    if (reason == 0) {
      if (item.flags.fatherSonPrinciple) note_version(candidate, side.generation_storage());
      return candidate;
    }
    if (reason != static_cast<FileInfoResult>(-1)) break;
    reason = WRITE_ERROR;  // the name was taken meanwhile: the next one
  }
  std::wstring const text =
      Utilities::FilesystemUtil::make_error_message(reason) + L": " + place.path;
  log_and_report_error(text, reason);
  return std::nullopt;
}

bool SyncLink::put_in_place(std::wstring const& staged, End const& place) {
  std::optional<std::wstring> const parked = park(place);
  if (!parked) return false;
  // What was parked may stay beside the link under its parking name.
  if (!parked->empty() && &place == &target) target_names_changed(pass.folders);
  Place const& side = *place.side;
  FileInfoResult const reason = rename_over(staged, place.path, side);
  if (reason == 0) {
    if (!parked->empty()) {
      if (item.flags.fatherSonPrinciple) {
        generations::prune(place.path, side.generation_storage(), item.flags.maxGenerations);
      } else if (link_place_taken(*parked, side)) {
        side.remove_file(*parked);
      }
    }
    return true;
  }
  std::wstring note;
  if (!parked->empty() && rename_to_free(*parked, place.path, side) != 0)
    note = L" " + translate("previous_target_kept_as") + *parked;
  else if (generations::MadeVersions* const made = generations::made_versions();
           made && !parked->empty())
    made->forget(*parked);
  std::wstring const text = translate("link_create_failed") + place.path + L" (" +
                            Utilities::FilesystemUtil::make_error_message(reason) + L")" + note;
  log_and_report_error(text, reason);
  return false;
}

void SyncLink::refused(End const& place, FileInfoResult reason) {
  if (reason == FileInfoResult::links_not_supported) {
    parent_tally.not_supported.add(place.path);
    return;
  }
  std::wstring const text = translate("link_create_failed") + place.path + L" (" +
                            Utilities::FilesystemUtil::make_error_message(reason) + L")";
  log_and_report_error(text, reason);
}

void SyncLink::carried(Side const& copied, End const& from, End const& to) {
  ++pass.count;
  report_sync_copied();
  Utilities::log_at(LogLevel::Info,
                    translate("link_created") + L" " + from.path + L" -> " + to.path);
  bool const from_remote = from.side->remote();
  fs::path const from_path =
      from_remote ? fs::path(get_remote_path(from.path)) : Utilities::to_path(from.path);
  fs::path const from_root =
      from_remote ? fs::path(get_remote_path(from.root)) : Utilities::to_path(from.root);
  if (Utilities::symlink_util::leaves_root(from_path, copied.target, from_root))
    parent_tally.leave_tree.add(from.path);
  else if (!to.side->remote())
    parent_tally.created.push_back(to.path);
  settle(copied.target);
  if (&to == &target && moves && deleted(from.path, *from.side, "source_delete_failed") &&
      pass.state != nullptr)
    pass.state->forget(key);
}

}  // namespace KVO_Core
