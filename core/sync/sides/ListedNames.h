// What one pass learned of a remote side's folders, so that it need not ask the server again: the
// folders a complete listing showed (or showed missing) with the names they held, the folders
// that stand because they were listed or made, the files a listing described as a look would,
// and the sizes that uploads' answers proved. A path that matches none of these is simply not
// known, and the caller asks the server.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/sync/sides/Place.h"

namespace KVO_Core {

class ListedNames {
 public:
  // A complete listing of the folder; `exists` false for a folder found missing. The folders it
  // shows stand.
  void listed(std::wstring const& folder, std::vector<PlaceEntry> const& entries, bool exists);
  // The folder and every folder above it stand now.
  void made(std::wstring const& folder);
  // Something may stand at the path now: no answer from a listing for it any more, also from one
  // taken later in the pass (while a copy to it may still be under way).
  void touched(std::wstring const& path);
  bool folder_present(std::wstring const& folder) const;
  // Whether the names in the folder are known: it was listed, found missing, or made empty.
  bool names_known(std::wstring const& folder) const;
  // Whether the folder was missing when last seen: found missing itself, or below a folder
  // listed without it.
  bool folder_absent(std::wstring const& folder) const;
  // True once for a path whose folder was listed without it; the next look asks the server, so
  // that a check made just before writing still sees a file that arrived since the listing.
  bool take_missing(std::wstring const& path);
  // A file a listing described with its size and, where the store lists it, the time a look
  // gives.
  void described(std::wstring const& path, std::uint64_t size,
                 std::optional<std::filesystem::file_time_type> time);
  // Once what the listing described of the path with its time: a later look asks the server,
  // so that a check before writing or after reading sees a change made since the listing.
  std::optional<ObservedFile> take_described(std::wstring const& path);
  // Once the size of a file the listing described without its time.
  std::optional<std::uint64_t> take_listed_size(std::wstring const& path);
  // Whether a look at the path may ask for a file alone: its folder stands, and no listing of
  // this pass showed the name there (so a missing answer says no more than the listing did).
  bool file_look_suffices(std::wstring const& path) const;
  // The size an upload's answer proved to stand at the path, kept for the look after it, and
  // the time the upload left there where the store keeps the one sent.
  void uploaded(std::wstring const& path, std::uint64_t size,
                std::optional<std::filesystem::file_time_type> time);
  // Once the size; a time kept with it then answers the next look at the path, once.
  std::optional<std::uint64_t> take_uploaded(std::wstring const& path);

 private:
  mutable std::mutex mutex_;
  // folder -> names not known missing, each with whether a listing showed it
  std::map<std::wstring, std::map<std::wstring, bool>> listed_;
  std::set<std::wstring> present_;
  struct Described {
    std::uint64_t size = 0;
    std::optional<std::filesystem::file_time_type> time;
  };
  std::map<std::wstring, Described> described_;
  std::map<std::wstring, Described> uploaded_;
  std::set<std::wstring> touched_;
};

}  // namespace KVO_Core
