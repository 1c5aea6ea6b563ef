/*
 * Decides how one source and target pair differs and stores a Result. The constructor narrows the
 * compare items: an encrypted target trades content for time, and any SSH side trades content for
 * size and time. operator() makes a local or remote Place per side, reads each side's size and
 * time unless they are already known or a listing settles the pair, and result_of turns the two
 * Side states into a Result: availability, readability and presence first, then a remembered base,
 * a record of the last copy (sent) or plain metadata, and finally content where the items ask for
 * it. Times are compared within a tolerance against the other side, but exactly against a side's
 * own earlier reading.
 */
#include "core/sync/decide/FileDifference.h"

#include <array>

#include "core/config/Config.h"
#include "core/crypto/Age.h"
#include "core/crypto/TargetEncryption.h"
#include "core/run/RunContext.h"
#include "core/sync/decide/PairBytes.h"
#include "core/sync/decide/SettledPairs.h"
#include "core/sync/sides/LocalPlace.h"
#include "core/sync/sides/RemotePlace.h"
#include "utilities/FileTime.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::translation::translate;
using Result = FileDifference::Result;
using Side = FileDifference::Side;
using FileTime = std::filesystem::file_time_type;

namespace {

// Files above this many bytes show a progress message while their content is compared.
constexpr std::uint64_t CONTENT_PROGRESS_BYTES = 1000000;

// Both makes either side remote; otherwise only the side that SSHPATH names is remote and the
// other is local.
std::shared_ptr<Place const> side_for(SSHPATH ssh, SSHPATH side, std::wstring const& path) {
  if (ssh == side || ssh == SSHPATH::Both) return std::make_shared<RemotePlace const>(path);
  return std::make_shared<LocalPlace const>();
}

}  // namespace

std::wstring result_name(Result result) {
  static constexpr std::array<wchar_t const*, 14> NAMES{L"Equal",
                                                        L"SourceModified",
                                                        L"DestModified",
                                                        L"DestNotExists",
                                                        L"SourceNotExits",
                                                        L"SourceDriveNotMounted",
                                                        L"DestDriveNotMounted",
                                                        L"ContentConflict",
                                                        L"SourceDeleted",
                                                        L"DestDeleted",
                                                        L"BothModified",
                                                        L"NeitherExists",
                                                        L"SourceNotReadable",
                                                        L"DestNotReadable"};
  // Any index past the fourteen names gives "Undefined", and the table must follow the enum's
  // order.
  auto const index = static_cast<std::size_t>(result);
  return index < NAMES.size() ? NAMES[index] : L"Undefined";
}

// base is kept only for a two-way pair; a one-way pair ignores any base it is given.
FileDifference::FileDifference(std::wstring source, std::wstring dest, CompareItems const& items,
                               SSHPATH ssh, bool two_way, FileState const* base,
                               bool target_encrypted)
    : source(std::move(source)),
      dest(std::move(dest)),
      items(items),
      ssh(ssh),
      two_way(two_way),
      target_encrypted(target_encrypted),
      base(two_way ? base : nullptr) {
  if (target_encrypted) {
    this->items.content(false);
    this->items.time(true);
  }
  // This runs after the encryption step, which has already cleared content, so an encrypted target
  // over SSH does not get size forced on here.
  if (ssh != SSHPATH::None && this->items.content()) {
    this->items.content(false);
    this->items.size(true);
    this->items.time(true);
    Utilities::log_at(
        LogLevel::Debug,
        L"content comparison is not available for SSH paths - comparing size and time instead");
  }
}

std::uint64_t FileDifference::operator()() {
  // A side set beforehand is used as is; a side made here is kept for later calls.
  if (!sides.source) sides.source = side_for(ssh, SSHPATH::Source, source);
  if (!sides.target) sides.target = side_for(ssh, SSHPATH::Target, dest);
  // A listing that settles the pair returns before the source is observed; result was set there.
  if (decided_by_listed_source()) return source_size;
  ObservedFile seen;
  Side source_side = Side::Present;
  // With source_known the caller's values stand; an observed source also fills source_stamp for
  // the settled-pairs cache.
  if (!source_known) {
    source_side = sides.source->observe(source, seen, error_text, &source_stamp);
    source_size = seen.size;
    source_mtime = seen.mtime;
  }
  Side target_side = Side::Present;
  // Such a file is copied back whatever its time: the listing's size is all the decision needs.
  std::optional<std::uint64_t> const listed =
      !dest_known && two_way && !base && source_side == Side::Missing && target_time_matters &&
              sides.source->stages_locally()
          ? sides.target->listed_size(dest)
          : std::nullopt;
  // target_time_matters is first tested as set and here called with the listed size; when it
  // returns false the listing's size stands for dest, and dest_mtime is left as it was.
  if (listed && !target_time_matters(*listed)) {
    dest_size = *listed;
    dest_listed = true;
  } else if (dest_absent) {
    target_side = sides.target->observe_absent(dest, error_text);
  } else if (!dest_known) {
    seen = {};
    target_side = sides.target->observe(dest, seen, error_text, &dest_stamp);
    dest_size = seen.size;
    dest_mtime = seen.mtime;
  }
  result = result_of(source_side, target_side);
  if (Utilities::Logging::instance().should_log(LogLevel::Debug))
    Utilities::log_at(LogLevel::Debug,
                      std::wstring(L"FileDifference result: ") + result_name(result));
  // The source size is returned whatever the result, including when the source was not found.
  return source_size;
}

// This applies only when nothing is known yet, there is no base, source_time_matters is set and
// the target stages locally; the source listing's size may then settle the pair.
bool FileDifference::decided_by_listed_source() {
  std::optional<std::uint64_t> const listed_size =
      !source_known && !dest_known && !base && source_time_matters && sides.target->stages_locally()
          ? sides.source->listed_size(source)
          : std::nullopt;
  // When source_time_matters returns true for that size, the listing is not enough and the source
  // is observed as usual.
  if (!listed_size || source_time_matters(*listed_size)) return false;
  ObservedFile seen;
  Side const target_side = sides.target->observe(dest, seen, error_text, &dest_stamp);
  // base is null here, so result_of(Present, Missing) yields DestNotExists, and the listed size
  // stands as the source size.
  if (target_side == Side::Missing) {
    source_size = *listed_size;
    source_listed = true;
    result = result_of(Side::Present, target_side);
    return true;
  }
  // A present target's reading is kept with dest_known set so that operator() does not read it
  // again; an unavailable or unreadable target is observed again there.
  if (target_side == Side::Present) {
    dest_size = seen.size;
    dest_mtime = seen.mtime;
    dest_known = true;
  }
  return false;
}

// An unavailable side outranks an unreadable one, which outranks a missing one, and at each level
// the source comes before the target.
Result FileDifference::result_of(Side source_side, Side target_side) {
  if (source_side == Side::Unavailable) return Result::SourceDriveNotMounted;
  if (target_side == Side::Unavailable) return Result::DestDriveNotMounted;
  if (source_side == Side::Unreadable) return Result::SourceNotReadable;
  if (target_side == Side::Unreadable) return Result::DestNotReadable;
  if (source_side == Side::Missing) return source_missing(target_side == Side::Missing);
  if (target_side == Side::Missing) return dest_missing();
  // sent_outdated is set here as a side effect before the comparison is chosen, and
  // compare_content reads it later.
  sent_outdated = sent && !target_as_sent();
  if (base)
    result = compare_with_base();
  else if (sent && !sent_outdated)
    result = compare_with_sent();
  else
    result = compare_metadata(source_mtime, dest_mtime);
  // Example: for a two-way pair with no base where the times say SourceModified, both sides' bytes
  // are read; equal bytes keep SourceModified and different bytes give BothModified.
  if (two_way && !base && (result == Result::SourceModified || result == Result::DestModified)) {
    compare_unremembered_pair();
    return result;
  }
  if (result != Result::Equal) return result;
  // Only Equal reaches this point; with a base, Equal after changes on both sides came from
  // alike(), so the bytes decide.
  if (base && changed_on_both_sides())
    compare_changed_pair();
  else if (items.content())
    compare_content(source_mtime, dest_mtime);
  return result;
}

Result FileDifference::source_missing(bool target_missing) const {
  if (target_missing) return Result::NeitherExists;
  // A source that is gone while the target still matches the base was deleted on the source;
  // otherwise the result is that the source does not exist.
  if (base && unchanged(dest_size, dest_mtime, base->target_time, dest_remote()))
    return Result::SourceDeleted;
  return Result::SourceNotExits;
}

Result FileDifference::dest_missing() const {
  if (base && unchanged(source_size, source_mtime, base->source_time, source_remote()))
    return Result::DestDeleted;
  return Result::DestNotExists;
}

Result FileDifference::compare_with_base() const {
  bool const source_same = unchanged(source_size, source_mtime, base->source_time, source_remote());
  bool const target_same = unchanged(dest_size, dest_mtime, base->target_time, dest_remote());
  if (source_same && target_same) return Result::Equal;
  // A side now older than the pass left it was not simply edited there: an older copy put back
  // (a clone of the drive, a restore) must not overwrite the newer side. Both are kept. An item
  // that compares sizes alone takes no word from the times.
  bool const times_count = items.time() || items.content();
  if (source_same)
    return times_count && older_than(dest_mtime, base->target_time, dest_remote())
               ? Result::BothModified
               : Result::DestModified;
  if (target_same)
    return times_count && older_than(source_mtime, base->source_time, source_remote())
               ? Result::BothModified
               : Result::SourceModified;
  // When both sides changed, an equal size and times within tolerance count as Equal, and anything
  // else gives BothModified.
  return alike() ? Result::Equal : Result::BothModified;
}

bool FileDifference::changed_on_both_sides() const {
  return !unchanged(source_size, source_mtime, base->source_time, source_remote()) &&
         !unchanged(dest_size, dest_mtime, base->target_time, dest_remote());
}

void FileDifference::compare_changed_pair() {
  // An encrypted copy never holds its source's bytes.
  if (target_encrypted) return;
  if (!sides.source) sides.source = side_for(ssh, SSHPATH::Source, source);
  if (!sides.target) sides.target = side_for(ssh, SSHPATH::Target, dest);
  // When both sides can compare content directly, the file comparison is used; otherwise
  // compare_on_sides reads through the Place objects.
  if (sides.source->compares_content() && sides.target->compares_content()) {
    compare_content(source_mtime, dest_mtime);
    return;
  }
  PairBytes const read = compare_on_sides(*sides.source, source, *sides.target, dest);
  if (read.comparison.equal) return;
  // Bytes that differ with no read failure make a conflict; a read failure is charged to whichever
  // path comparison.path names.
  if (read.comparison.reason == Utilities::FilesystemUtil::no_failure) {
    result = Result::ContentConflict;
    return;
  }
  result = read.comparison.path == source ? Result::SourceNotReadable : Result::DestNotReadable;
  error_text = read.text;
  Utilities::log_at(LogLevel::Info, error_text);
}

void FileDifference::compare_unremembered_pair() {
  if (!sides.source) sides.source = side_for(ssh, SSHPATH::Source, source);
  if (!sides.target) sides.target = side_for(ssh, SSHPATH::Target, dest);
  PairBytes const read = compare_on_sides(*sides.source, source, *sides.target, dest);
  // Equal bytes: the times are made alike as before, whichever way, and nothing is lost.
  if (read.comparison.equal) return;
  // Different bytes with no remembered state give BothModified, where a pair with a base gets
  // ContentConflict.
  if (read.comparison.reason == Utilities::FilesystemUtil::no_failure) {
    result = Result::BothModified;
    return;
  }
  result = read.comparison.path == source ? Result::SourceNotReadable : Result::DestNotReadable;
  error_text = read.text;
  Utilities::log_at(LogLevel::Info, error_text);
}

// True only with a sent record whose target size matches and whose target time matches to the
// whole second.
bool FileDifference::target_as_sent() const {
  // The store's own stamp, to the second it gives: a change within the tolerance is a change.
  return sent && dest_size == sent->target_size &&
         Utilities::file_time::to_time_t(dest_mtime) ==
             Utilities::file_time::to_time_t(sent->target_time);
}

Result FileDifference::compare_with_sent() const {
  // A copy made before the item's encryption was switched on or off is due again.
  std::uint64_t const made_now =
      target_encrypted ? age::encrypted_size(sent->source_size) : sent->source_size;
  // Example: a sent source_size of 100 with encryption on needs a recorded target_size of
  // age::encrypted_size(100); any other size means the copy is due again.
  if (sent->target_size != made_now) return Result::SourceModified;
  // An encrypted target's size is always compared, as without a record.
  bool const same_size = (!items.size() && !target_encrypted) || source_size == sent->source_size;
  // The source time is checked against its own time at the last copy, exactly, or to the second
  // for a remote source.
  bool const same_time =
      !items.time() || same_own_time(source_mtime, sent->source_time, source_remote());
  return same_size && same_time ? Result::Equal : Result::SourceModified;
}

Result FileDifference::compare_metadata(FileTime source_time, FileTime target_time) const {
  // A one-way target still encrypted while the item no longer encrypts is copied again before
  // anything else is looked at.
  if (left_encrypted()) return Result::SourceModified;
  if (items.time()) {
    if (newer(target_time, source_time)) return Result::DestModified;
    if (newer(source_time, target_time)) return Result::SourceModified;
  }
  // An encrypted target is judged only by whether its size is the size encryption would give the
  // source.
  if (target_encrypted)
    return dest_size != age::encrypted_size(source_size) ? Result::SourceModified : Result::Equal;
  if (items.size() && source_size != dest_size) {
    // Times within the tolerance say nothing of which side changed: a one-way source is the
    // authority, and a two-way pair without a remembered state is a conflict.
    if (!newer(source_time, target_time) && !newer(target_time, source_time))
      return two_way ? Result::BothModified : Result::SourceModified;
    // This is reached only when times are not compared and they differ beyond the tolerance; the
    // larger side is taken as the changed one.
    return source_size > dest_size ? Result::SourceModified : Result::DestModified;
  }
  return Result::Equal;
}

void FileDifference::compare_content(FileTime source_time, FileTime target_time) {
  // The message is set before any cache check, so even a pair settled without reading shows it.
  if (source_size > CONTENT_PROGRESS_BYTES)
    RunContext::set_progress_message(translate("comparing") + L"\n" + source + L"\n" +
                                         translate("comparing_with") + L"\n" + dest + L"...",
                                     L"", source_size);
  // read_equal_at means the bytes were already found equal; with read_settled nothing more is
  // done, otherwise that time is recorded in SettledPairs below.
  if (read_equal_at && read_settled) return;
  SettledPairs& settled = SettledPairs::instance();
  SettledPairs::Folder const folder = SettledPairs::folder_of_file(source);
  // SettledPairs may already know this pair is equal under the same change stamps, which skips the
  // read.
  if (settled_item && settled.known_equal(*settled_item, folder, source_stamp, dest_stamp)) return;
  if (read_equal_at) {
    if (settled_item)
      settled.remember(*settled_item, folder, source_stamp, dest_stamp, *read_equal_at);
    return;
  }
  SettledPairs::Clock::time_point const start = settled.now();
  Utilities::FilesystemUtil::ChangeStamp opened_source;
  Utilities::FilesystemUtil::ChangeStamp opened_dest;
  // Stamps of the files as opened are captured only when a settled item will remember them.
  auto const comparison = Utilities::FilesystemUtil::compare_content(
      source, dest, settled_item ? &opened_source : nullptr, settled_item ? &opened_dest : nullptr,
      SettledPairs::settled_before(start));
  if (comparison.equal) {
    // The pair is remembered at the time the read started, not when it ended.
    if (settled_item) settled.remember(*settled_item, folder, opened_source, opened_dest, start);
    return;
  }
  // A zero reason means both sides were read and differ. Two-way example: equal sizes and times
  // within tolerance give ContentConflict, no base gives BothModified, and otherwise the newer
  // side wins.
  if (comparison.reason == 0) {
    // A one-way target that no longer shows what the last copy left there was changed by
    // another hand, and a newer one the item never wrote may be another hand's too: kept as a
    // newer target is.
    if (!two_way)
      result = sent_outdated || (records_copies && !sent && newer(target_time, source_time))
                   ? Result::DestModified
                   : Result::SourceModified;
    else if (source_size == dest_size && !newer(source_time, target_time) &&
             !newer(target_time, source_time))
      result = Result::ContentConflict;
    // Met with no remembered state, the newer is not the one to keep: both are.
    else if (!base)
      result = Result::BothModified;
    else
      result = newer(target_time, source_time) ? Result::DestModified : Result::SourceModified;
    return;
  }
  // A read failure is charged to the side that comparison.path names, and its message is logged at
  // Info.
  result = comparison.path == source ? Result::SourceNotReadable : Result::DestNotReadable;
  error_text =
      Utilities::FilesystemUtil::make_error_message(comparison.reason) + L": " + comparison.path;
  Utilities::log_at(LogLevel::Info, error_text);
}

bool FileDifference::unchanged(std::uint64_t size, FileTime time, FileTime remembered,
                               bool remote_side) const {
  // This is false whenever there is no base, so without a record nothing counts as unchanged.
  return base && size == base->size && same_own_time(time, remembered, remote_side);
}

bool FileDifference::older_than(FileTime time, FileTime remembered, bool remote_side) {
  if (remote_side)
    return Utilities::file_time::to_time_t(time) < Utilities::file_time::to_time_t(remembered);
  return time < remembered;
}

bool FileDifference::same_own_time(FileTime time, FileTime remembered, bool remote_side) {
  // A side against its own earlier reading: any step is an edit, however close to the last pass.
  // A store gives whole seconds, and the record may come from a reading that gave more.
  if (remote_side)
    return Utilities::file_time::to_time_t(time) == Utilities::file_time::to_time_t(remembered);
  return time == remembered;
}

bool FileDifference::newer(FileTime a, FileTime b) const {
  // Worked example over SSH with a tolerance of 2 s: a at 10 s against b at 8 s gives 10 > 10,
  // false; a at 11 s gives true. Any SSH side puts both times in whole seconds.
  std::chrono::seconds const tolerance(items.timeToleranceSeconds);
  if (ssh != SSHPATH::None)
    return Utilities::file_time::to_time_t(a) >
           Utilities::file_time::to_time_t(b) + tolerance.count();
  // In 128 bits so that times near the clock's ends cannot overflow.
  __int128 const difference =
      static_cast<__int128>(a.time_since_epoch().count()) - b.time_since_epoch().count();
  return difference > std::chrono::duration_cast<FileTime::duration>(tolerance).count();
}

// alike ignores the item's settings: size always counts, and the times must be within tolerance
// both ways.
bool FileDifference::alike() const {
  return source_size == dest_size && !newer(source_mtime, dest_mtime) &&
         !newer(dest_mtime, source_mtime);
}

bool FileDifference::left_encrypted() const {
  // Only a one-way item that does not encrypt, whose target has exactly the encrypted size of the
  // source, is checked further; a remote target is then taken as encrypted on its size alone.
  if (target_encrypted || two_way || dest_size != age::encrypted_size(source_size)) return false;
  return dest_remote() || target_encryption::encrypted_file(Utilities::to_path(dest));
}

}  // namespace KVO_Core
