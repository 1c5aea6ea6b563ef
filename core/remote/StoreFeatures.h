// What a store can do, as the engine asks it: one plain value per backend, set when the backend
// is made (RemoteBackend::features).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace KVO_Core {

struct StoreFeatures {
  // Symbolic links stay links there.
  bool keeps_links = false;
  // A copy from or to the store can run as one stream between two sessions; a copy with a store
  // that cannot passes through a local transfer file.
  bool streams = false;
  // An upload that succeeded proves that the whole file arrived, so that its size needs no look
  // after it.
  bool upload_proves_size = false;
  // The earliest file time (Unix seconds) that an upload leaves as the one a look at the file
  // gives; none when no upload keeps the time it is sent.
  std::optional<std::int64_t> upload_keeps_times_from;
  // Uploads are known to leave the store's own time on the file instead of the one sent (as an
  // upload of this process found when the backend was made).
  bool drops_times = false;
  // Copies to the store may run on several threads at once.
  bool copies_at_once = false;
  // A listing may give files the time a look at them gives (SshDirEntry::mtime).
  bool listing_gives_times = false;
  // A backslash is an ordinary character of a name; else the store refuses names holding one.
  bool backslash_in_names = true;
  // A download gives the local file the permission bits the store keeps for it.
  bool downloads_bring_mode = false;

  // Whether an upload of a file whose time is `seconds` leaves that time as the one a look at the
  // file gives, so that its time needs no look after it either.
  bool upload_keeps_time(std::int64_t seconds) const {
    return upload_keeps_times_from && seconds >= *upload_keeps_times_from;
  }
  // Whether the store can hold `name` (UTF-8) as one entry of a folder.
  bool holds_name(std::string_view name) const;
};

}  // namespace KVO_Core
