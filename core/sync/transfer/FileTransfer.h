// Copying one file of a pair onto the other side. A local destination is never written under its
// own name: the bytes go to "<destination>.kvo-part", which is verified against the source,
// given its rights and time, synced when it replaces a file, and only then renamed over the
// destination (the old one first becoming its next backup generation where the item keeps
// them). Whatever fails, is stopped or crashes before that rename leaves the old destination
// as it was; only the staging file is removed.
//
// A copy is two halves: stage reads, stages and verifies, and leaves the state, the report and
// a locally staged destination alone; publish reports what stage found or puts the staged file in
// place, with the copy's log and report lines.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/config/SyncItem.h"
#include "core/run/CopyResult.h"
#include "core/sync/sides/CopyFailure.h"
#include "core/sync/sides/Place.h"
#include "core/sync/sides/StagedCopy.h"
#include "core/sync/state/SyncState.h"
#include "utilities/FailureReasons.h"

namespace KVO_Core {

class Staging;

// What the pair looked like when it was compared; the transfer checks against it.
struct ComparedPair {
  std::wstring source;
  std::wstring target;
  std::optional<ObservedFile> source_seen;
  std::optional<ObservedFile> target_seen;
  // The target was seen only through a listing: its size, not its time.
  bool target_listed = false;
  // The same for the source.
  bool source_listed = false;
};

// What the staging half of a copy hands to its publishing half.
struct StagedFile {
  // Refused: the copy's source could not be read or its destination had no room, as told.
  enum class Outcome { Staged, Cancelled, Failed, Unverified, Refused };

  StagedFile();
  StagedFile(StagedFile&&) noexcept;
  StagedFile& operator=(StagedFile&&) noexcept;
  ~StagedFile();

  Outcome outcome = Outcome::Failed;
  CopyFailure failure;  // Failed: why, naming the destination
  // Unverified: source_file_changed, file_size_mismatch or checksum_mismatch.
  Utilities::FilesystemUtil::FileInfoResult fault = Utilities::FilesystemUtil::no_failure;
  // The source as the copy read it; none when it could not be told.
  std::optional<ObservedFile> source_seen;
  // A remote destination as the verification looked at it, with the time it shows; none where
  // the store's answer proved the size without a look.
  std::optional<ObservedFile> target_seen;
  // The staging file of a destination staged locally; removed unless placed. None where the
  // store stages its own writes: it has published the copy by the end of stage.
  std::unique_ptr<Staging> staging;
  // The staged data is on disk: done while staging where it is to replace a file.
  bool data_synced = false;
  // A local copy onto a destination found missing: its file was closed where it was staged, and
  // it is placed by a rename that replaces nothing.
  bool new_file = false;
  // What stage_apart threw, for publish_apart to report.
  std::exception_ptr thrown;
};

class FileTransfer {
 public:
  // The item's flags, both sides of its run and its state (may be null; it must outlive the
  // transfer).
  FileTransfer(SyncFlags const& flags, PlacePair sides, SyncState* state);
  FileTransfer(FileTransfer const&) = delete;
  FileTransfer& operator=(FileTransfer const&) = delete;
  FileTransfer(FileTransfer&&) = default;
  FileTransfer& operator=(FileTransfer&&) = default;

  // The pair as compared: later checks and copies of its paths hold against it.
  void compared(ComparedPair pair) {
    compared_ = std::move(pair);
    free_names_.clear();
  }
  // The copies that follow verify against what they observe themselves.
  void forget_comparison() {
    compared_.reset();
    free_names_.clear();
  }
  // The pass has just made `path` free (it moved what stood there aside): a side that places its
  // own writes takes it only while it is still free.
  void expect_free(std::wstring const& path) { free_names_.insert(path); }

  // Each is true (after logging and reporting) when the copy must not go on: an unreadable
  // source (a local one is opened here for the copy that follows), or no room at `to`.
  bool copy_refused(std::wstring const& from, std::wstring const& to, std::uint64_t bytes) const;
  // True for a copy between local files: stage makes copy_refused's checks itself (so on a worker
  // when staged apart), with the size of the source as opened, and the caller does not.
  bool checked_where_staged(std::wstring const& from, std::wstring const& to) const;
  // True (after reporting target_file_changed) when the destination changed since the comparison.
  bool target_changed(std::wstring const& destination) const;

  // Copies, verifies and places the file; back: a copy onto the source side, whose time is set
  // with retries and read back. False after reporting; the old destination is then unchanged.
  // Every failure is reported here, exceptions included.
  bool copy(std::wstring const& from, std::wstring const& to, bool back);
  // The read, staging and verification of a copy; a verified staging file gets its rights and
  // time, and its data is synced where it is to replace a file. A store that places its own
  // writes moves its old destination to `generation` (from pre_copy) right before the new file
  // takes its name. Throws SyncException when no staging name is free.
  StagedFile stage(std::wstring const& from, std::wstring const& to, bool back = false,
                   std::optional<std::wstring> const& generation = std::nullopt);
  // Reports what stage found, or gives the staged file its final name.
  // True when the destination now holds the copy. Throws SyncException when the old destination
  // cannot become its generation.
  bool publish(std::wstring const& from, std::wstring const& to, StagedFile& staged);

  // copy in three calls, for a copy whose staging runs on another thread: the first, on the
  // caller's thread, finds the name the old remote destination takes as its generation (false
  // after reporting, as copy would, when that failed); the second throws nothing (what stage
  // throws is kept); the third reports all that copy would, in the same words, and settles the
  // generation.
  bool prepare_apart(std::wstring const& from, std::wstring const& to,
                     std::optional<std::wstring>& generation);
  StagedFile stage_apart(std::wstring const& from, std::wstring const& to, bool back,
                         std::optional<std::wstring> const& generation);
  bool publish_apart(std::wstring const& from, std::wstring const& to, StagedFile& staged,
                     std::optional<std::wstring> const& generation);
  // Or, in the place of the third, ends the copy without a word: its staging file removed and
  // the old remote destination back under its name. False, doing nothing, when the destination
  // was changed while staging (a store that places its own writes): that copy is published.
  bool withdraw_apart(std::wstring const& to, StagedFile& staged,
                      std::optional<std::wstring> const& generation);
  // What stage_apart is for: an unencrypted copy between two local sides, from a remote side to
  // this machine, or from this machine to a remote side that takes several copies at once.
  bool stages_apart(std::wstring const& from, std::wstring const& to) const;

  // The source of the last copy as its verification found it, once: what the state keeps for
  // that path, rather than a later stat that may see a change made after the copy.
  std::optional<std::pair<std::wstring, ObservedFile>> take_copied_source();
  // The same for the remote destination of the last copy where its verification looked at it.
  std::optional<std::pair<std::wstring, ObservedFile>> take_copied_target();

  // Gives to the permission bits of from, keeping OpenRights.
  void carry_rights(std::wstring const& from, std::wstring const& to) const;
  // Reports a time that could not be set (unsupported_operation as a hint); true when it was
  // refused. The path is then among time_unkept.
  bool time_refused(std::wstring const& path, Utilities::FilesystemUtil::FileInfoResult reason);
  std::set<std::wstring> const& time_unkept() const { return time_unkept_; }
  // The Error line and report line of a failed copy: a space shortage with the sizes, else the
  // failure's text in parentheses when it has one.
  void report_failed_copy(std::wstring const& from, std::wstring const& to,
                          CopyFailure const& failure) const;

 private:
  Place const& side_of(std::wstring const& path) const;
  // Runs a step of a copy; whatever it throws is logged and reported as a failed copy.
  void guarded(std::wstring const& from, std::wstring const& to,
               std::function<void()> const& step) const;
  // stage with the copy's Debug line.
  StagedFile stage_logged(std::wstring const& from, std::wstring const& to, bool back,
                          std::optional<std::wstring> const& generation);
  // The local route: the source is read through an open file, the copy read back as written.
  bool block_copied(Place const& from_side, Place const& to_side) const;
  // What the comparison saw of the path; null without a record or for another path.
  std::optional<ObservedFile> const* seen(std::wstring const& path) const;
  // The compared side at `path` was seen only through a listing: its size, not its time.
  bool seen_only_listed(std::wstring const& path) const;

  bool read_refused(std::wstring const& path) const;
  bool space_short(std::wstring const& to, std::uint64_t needed) const;
  std::uint64_t size_to_copy(std::wstring const& from) const;

  // The name of the next generation of an existing remote destination where the item keeps
  // them; the upload moves the old file there only once the new one is complete. Throws
  // SyncException when the name cannot be told. A destination staged locally is parked at
  // publication.
  std::optional<std::wstring> pre_copy(std::wstring const& destination);
  // After a copy that was to make a generation of its old destination: prunes the generations
  // when it took, else gives the old file its name again should it have lost it.
  void settle_generation(std::wstring const& to, std::optional<std::wstring> const& generation,
                         bool done) const;
  // Moves the bytes of from onto to (a name nothing else uses) between the two sides, encrypting
  // them where the item asks; Failed leaves its reason in failure.
  // What a side that places its own writes may replace at `to`: what the comparison saw there;
  // unchecked where the pair was not compared.
  UploadCondition upload_condition(std::wstring const& to) const;
  CopyResult transfer(Place const& from_side, std::wstring const& from, Place const& to_side,
                      std::wstring const& to, std::wstring const& keep_old_as,
                      CopyFailure& failure) const;
  // After a transfer that took: the staged file checked against the source as seen (its outcome
  // Staged or Unverified), and a verified one given its rights and time and settled on disk.
  void verify_staged(std::wstring const& from, std::wstring const& to, std::wstring const& written,
                     bool listed_only, bool back, StagedFile& staged);
  // 0 when the copy at `to` is good, else source_file_changed, file_size_mismatch or
  // checksum_mismatch. What a look at `to` found goes to `looked` where one was taken.
  Utilities::FilesystemUtil::FileInfoResult copy_fault(
      std::wstring const& from, std::wstring const& to,
      std::optional<ObservedFile> const& source_seen,
      std::optional<ObservedFile>* looked = nullptr) const;
  // 0, file_size_mismatch or checksum_mismatch for an encrypted local copy; one that no identity
  // can open passes.
  Utilities::FilesystemUtil::FileInfoResult encrypted_copy_fault(std::wstring const& from,
                                                                 std::wstring const& to) const;
  // source_file_changed when the source no longer has the size and time seen, else 0.
  Utilities::FilesystemUtil::FileInfoResult source_change(
      std::wstring const& from, std::optional<ObservedFile> const& source_seen) const;

  // A verified staging file takes the source's rights and time (a failure is reported and the
  // copy goes on).
  void give_rights_and_time(std::wstring const& from, std::wstring const& to, StagedFile& staged,
                            bool back);
  // The data of a verified staging file that is to replace a file goes to disk; one onto a
  // destination found missing is closed instead. A failed sync or close fails the copy.
  void settle_written(std::wstring const& to, StagedFile& staged) const;
  // copy_refused for a copy between local files, needing room for the source as opened.
  bool refused_before_staging(std::wstring const& from, std::wstring const& to) const;
  // The verified staging file becomes the destination: data synced when it replaces a file
  // (unless staging did), the old one parked as its generation, one rename.
  bool publish_staged(std::wstring const& from, std::wstring const& to, StagedFile& staged);
  // target_changed for a local destination; a destination still missing costs one stat and
  // writes no line.
  bool changed_while_staging(std::wstring const& destination, bool lstat_found = true) const;
  bool changed_since(std::optional<ObservedFile> const& before, std::wstring const& destination,
                     std::optional<ObservedFile> const& now) const;
  // Renames the staging file onto a destination that is still missing; a file that arrived
  // there meanwhile is kept and the copy refused.
  bool placed_new(std::wstring const& from, std::wstring const& to, StagedFile& staged);
  // A file placed without a data sync: its folder's file system is synced before the state.
  void note_unsynced(std::wstring const& placed) const;
  void report_verification_fault(std::wstring const& from, std::wstring const& to,
                                 Utilities::FilesystemUtil::FileInfoResult fault) const;

  // Gives to the permission bits of from written at onto.
  void carry_rights(std::wstring const& from, std::wstring const& to,
                    std::wstring const& onto) const;
  // The same onto the open staging file of a local copy, with the source's rights as opened.
  void carry_rights(std::wstring const& to, std::wstring const& onto, StagedCopy const& copy) const;
  // Gives onto, a local file made from a side that brings no permission bits, those of the
  // regular file it replaces at to, else those a new file gets here (0666 less the umask).
  void give_local_rights(std::wstring const& to, std::wstring const& onto) const;

  SyncFlags flags_;
  PlacePair sides_;
  SyncState* state_;
  std::optional<ComparedPair> compared_;
  std::set<std::wstring> free_names_;
  std::set<std::wstring> time_unkept_;
  // The size of the file that the copy under way moves to its generation, as listed.
  std::optional<std::uint64_t> generation_size_;
  std::optional<std::pair<std::wstring, ObservedFile>> copied_from_;
  std::optional<std::pair<std::wstring, ObservedFile>> copied_to_;
  // The local source as the read check opened it, handed on to the copy that follows.
  mutable std::optional<std::pair<std::wstring, StagedCopy>> opened_source_;
};

// The size or the time differs.
bool observed_differs(ObservedFile const& a, ObservedFile const& b);

// Logs and reports the reason's text and the path; true unless the reason is 0.
bool refused(std::wstring const& path, Utilities::FilesystemUtil::FileInfoResult reason);

}  // namespace KVO_Core
