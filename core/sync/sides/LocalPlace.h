// The local side: the file system of this machine.
#pragma once

#include "core/sync/sides/Place.h"

namespace KVO_Core {

// Answers every Place question for this machine's file system. Because remote() is false,
// stages_locally, keeps_rights_and_times, has_volumes and compares_content all hold, so a write
// onto this side goes to a staging name and publish then gives the file its final name.
class LocalPlace : public Place {
 public:
  // Returning false makes side_holding send this side any path that a remote side of the pair does
  // not hold.
  bool remote() const override { return false; }
  // Copies onto this side are not made to run one at a time.
  bool copies_at_once() const override { return true; }
  // A copy from this side gives the new file permission bits of its own, rather than leaving them
  // to the side that receives it.
  bool brings_mode() const override { return true; }
  bool holds(std::wstring const& path) const override;
  // Every name a listing gives can stand here, a backslash included.
  bool can_name(std::wstring const&) const override { return true; }
  PlaceListing list(std::wstring const& folder) const override;
  // Reads the descriptor the caller holds open instead of listing the path again.
  PlaceListing list_open(std::wstring const& folder, int folder_fd) const override;
  Standing observe(std::wstring const& path, ObservedFile& seen, std::wstring& error_text,
                   Utilities::FilesystemUtil::ChangeStamp* stamp = nullptr) const override;
  using Place::observe;
  // Only the volume is asked: the open folder that lacks the name stands.
  Standing observe_absent(std::wstring const& path, std::wstring& error_text) const override;
  void arrived(std::wstring const& path) const override;
  std::optional<EntryInfo> entry(std::wstring const& path) const override;
  bool exists(std::wstring const& path) const override;
  Presence folder(std::wstring const& path) const override;
  std::optional<std::wstring> real_path(std::wstring const& path) const override;
  // A local path is a staging name: nothing stands there to keep.
  CopyResult write(Place const& from_side, std::wstring const& from, std::wstring const& path,
                   std::wstring const& keep_old_as, UploadCondition const& condition,
                   CopyFailure& failure) const override;
  using Place::write;
  CopyResult read_into(std::wstring const& path, std::wstring const& local_file,
                       CopyFailure& failure) const override;
  PlaceFailure publish(std::wstring const& staged, std::wstring const& path,
                       bool replace) const override;
  Renamed rename(std::wstring const& from, std::wstring const& to,
                 PlaceFailure& failure) const override;
  PlaceFailure remove_file(std::wstring const& path) const override;
  PlaceFailure discard(std::wstring const& path) const override;
  PlaceFailure remove_empty_folder(std::wstring const& path) const override;
  PlaceFailure make_folders(std::wstring const& path,
                            std::optional<std::filesystem::perms> rights) const override;
  using Place::make_folders;
  std::optional<std::filesystem::perms> folder_rights(std::wstring const& path) const override;
  PlaceFailure set_time(std::wstring const& path,
                        std::filesystem::file_time_type const& time) const override;
  PlaceFailure set_rights(std::wstring const& path, std::filesystem::perms rights) const override;
  std::optional<std::wstring> read_link(std::wstring const& path) const override;
  PlaceFailure make_link(std::wstring const& text, std::wstring const& path,
                         bool to_folder) const override;
  bool read_only(std::wstring const& path) const override;
  std::pair<std::uint64_t, bool> room(std::wstring const& path,
                                      bool old_destination_kept) const override;
  // True for every path, whatever volume it lies on.
  bool keeps_links(std::wstring const&) const override { return true; }
  // On this machine, a write that found no room fails with disk_full.
  Utilities::FilesystemUtil::FileInfoResult full_reason() const override {
    return Utilities::FilesystemUtil::disk_full;
  }
  // Returns a reference to the member below, which is valid only while this place lives. place_of
  // hands places out in shared_ptrs, so holding the pair keeps the reference valid.
  generations::Storage const& generation_storage() const override { return generations_; }

 private:
  // How a path stands for the reason fileinfo gave, with its line.
  Standing standing(std::wstring const& path, Utilities::FilesystemUtil::FileInfoResult reason,
                    std::wstring& error_text) const;

  // Lists and removes generations on the local file system; each place makes its own.
  generations::LocalStorage generations_;
};

}  // namespace KVO_Core
