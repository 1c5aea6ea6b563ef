#include "core/sync/state/StagingLeftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/config/SyncItem.h"
#include "core/config/VolumeName.h"
#include "core/sync/sides/RemotePlace.h"
#include "core/versions/RecycleBin.h"
#include "platform/FileDescriptor.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/StagingFiles.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;
using Utilities::staging::Entry;
using Utilities::staging::Kind;

enum class Cleared { Yes, No, Unreachable };

Cleared remote_cleared(FileInfoResult reason) {
  if (reason == FileInfoResult::no_failure || reason == FileInfoResult::file_not_exist)
    return Cleared::Yes;
  bool const unreachable = reason == FileInfoResult::server_connect_failed ||
                           reason == FileInfoResult::connection_lost ||
                           reason == FileInfoResult::connection_timeout;
  return unreachable ? Cleared::Unreachable : Cleared::No;
}

// How long an unconfirmed open that found nothing is still looked for: a server that was halted
// may carry out the open it never answered once it runs again, after a pass has looked already.
constexpr auto late_open_time = std::chrono::seconds(30);

// The unconfirmed opens a pass of this process found nothing of, with when that was first seen.
std::mutex missing_mutex;
std::map<std::wstring, std::chrono::steady_clock::time_point> missing_since;

// Whether an unconfirmed open that found nothing has been looked for long enough.
bool missing_long_enough(std::wstring const& path) {
  std::lock_guard const lock(missing_mutex);
  auto const now = std::chrono::steady_clock::now();
  auto const [it, first] = missing_since.try_emplace(path, now);
  if (first || now - it->second < late_open_time) return false;
  missing_since.erase(it);
  return true;
}

void forget_missing(std::wstring const& path) {
  std::lock_guard const lock(missing_mutex);
  missing_since.erase(path);
}

// A staging file whose making was never confirmed: what is not empty is not ours. One that is
// not there stays noted until later passes have found nothing for a while.
Cleared opening_cleared(std::wstring const& path) {
  FileInfoResult const reason = RemotePlace(path).remove_unwritten(path);
  if (reason == FileInfoResult::file_not_exist)
    return missing_long_enough(path) ? Cleared::Yes : Cleared::No;
  forget_missing(path);
  if (reason != FileInfoResult::file_conflict) return remote_cleared(reason);
  Utilities::log_at(LogLevel::Debug, L"not a staging file of ours, left alone: " + path);
  return Cleared::Yes;
}

// The name an aside name "<path>.old<n>.kvo-part" was moved from; none for another shape.
std::optional<std::wstring> aside_of(std::wstring const& aside) {
  std::wstring const suffix = L".kvo-part";
  if (aside.size() <= suffix.size() ||
      aside.compare(aside.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  std::size_t digits = aside.size() - suffix.size();
  std::size_t const end = digits;
  while (digits > 0 && std::iswdigit(aside[digits - 1])) --digits;
  std::wstring const old = L".old";
  if (digits == end || digits < old.size() + 1 ||
      aside.compare(digits - old.size(), old.size(), old) != 0)
    return std::nullopt;
  return aside.substr(0, digits - old.size());
}

Cleared aside_cleared(std::wstring const& aside) {
  std::optional<std::wstring> const path = aside_of(aside);
  // Not a name an upload moves a file to: left alone.
  if (!path) return Cleared::Yes;
  return remote_cleared(RemotePlace(aside).settle_aside(aside, *path));
}

// An account that is gone cannot be asked: the entry waits for it.
Cleared abort_cleared(std::optional<bool> aborted) {
  if (!aborted) return Cleared::No;
  return *aborted ? Cleared::Yes : Cleared::Unreachable;
}

Cleared upload_cleared(Entry const& entry) {
  return abort_cleared(RemotePlace(entry.path).abort_upload(entry.path, entry.upload));
}

// A multipart upload asked for whose id was never noted: the open uploads of its key.
Cleared starting_cleared(Entry const& entry) {
  return abort_cleared(RemotePlace(entry.path).abort_uploads_of(entry.path));
}

std::wstring account_prefix(std::wstring const& path) { return path.substr(0, path.find(L':')); }

bool ends_with(std::wstring_view text, std::wstring_view end) {
  return text.size() > end.size() && text.substr(text.size() - end.size()) == end;
}

// A path's names; "/" first for a rooted one. Empty names and "." stand for nothing.
std::vector<std::wstring_view> names_of(std::wstring_view path) {
  std::vector<std::wstring_view> names;
  if (path.starts_with(L'/')) names.emplace_back(L"/");
  while (!path.empty()) {
    std::size_t const slash = path.find(L'/');
    std::wstring_view const name = path.substr(0, slash);
    if (!name.empty() && name != L".") names.push_back(name);
    path.remove_prefix(slash == std::wstring_view::npos ? path.size() : slash + 1);
  }
  return names;
}

// Whether `name` is one the service gives a staging file of `file` beside it: the file's name
// with a suffix, or, for a name too long for that, the shorter name a copy stages under.
bool made_for(std::wstring_view name, std::wstring const& file) {
  if (name.starts_with(file) && name.substr(file.size()).starts_with(L'.')) return true;
  if (!ends_with(name, Utilities::staging::SUFFIX)) return false;
  for (int n = 0; n < 100; ++n)
    if (name == Utilities::staging::staging_path(n == 0 ? file : file + L"." + std::to_wstring(n)))
      return true;
  return false;
}

// Whether `path` lies below `root`, or beside a root that is a file and named for it, without
// a ".." that would lead out again.
bool lies_in(std::wstring_view path, StagingRoot const& root) {
  std::vector<std::wstring_view> const names = names_of(path);
  std::vector<std::wstring_view> const base = names_of(root.path);
  // A root of no names is the folder a relative path starts in (an account's home folder).
  if (names.empty() || (base.empty() && names.front() == L"/")) return false;
  auto const escapes = [&](std::size_t from) {
    return std::find(names.begin() + static_cast<std::ptrdiff_t>(from), names.end(), L"..") !=
           names.end();
  };
  auto const starts_with = [&](std::size_t count) {
    return std::equal(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(count),
                      names.begin());
  };
  if (names.size() > base.size() && starts_with(base.size()) && !escapes(base.size())) return true;
  return root.file && !base.empty() && names.size() == base.size() &&
         starts_with(base.size() - 1) && !escapes(base.size() - 1) &&
         made_for(names.back(), std::wstring(base.back()));
}

// The root of the item that the entry names something of: a staging name below one of its roots
// on the entry's side, or an upload to a file there; remote ones in the root's account. Null
// when the entry is not the item's.
StagingRoot const* item_root(Entry const& entry, std::vector<StagingRoot> const& roots) {
  bool const remote = entry.kind != Kind::Local && entry.kind != Kind::Lost;
  bool const upload = entry.kind == Kind::Upload || entry.kind == Kind::Starting;
  std::wstring_view const name = std::wstring_view(entry.path).substr(entry.path.rfind(L'/') + 1);
  bool const shaped = upload || (entry.kind == Kind::Aside ? aside_of(entry.path).has_value()
                                                           : ends_with(name, L".kvo-part") ||
                                                                 ends_with(name, L".kvo-link"));
  if (!shaped || (remote && entry.path.find(L':') == std::wstring::npos)) return nullptr;
  for (StagingRoot const& root : roots) {
    if (root.remote != remote) continue;
    if (!remote) {
      if (lies_in(entry.path, root)) return &root;
      continue;
    }
    std::size_t const colon = root.path.find(L':');
    if (colon == std::wstring::npos || account_prefix(entry.path) != root.path.substr(0, colon))
      continue;
    std::wstring_view const path = std::wstring_view(entry.path).substr(colon + 1);
    StagingRoot const within{root.path.substr(colon + 1), true, root.file};
    // An upload of a file item names the root itself.
    if (lies_in(path, within) || (upload && root.file && names_of(path) == names_of(within.path)))
      return &root;
  }
  return nullptr;
}

// The folder that holds a local entry of `root` (see lies_in), reached from the root as
// configured without following a link below it, and the entry's name there. None when a link,
// a missing folder or anything else stands in the way: `missing` tells the last apart.
platform::FileDescriptor local_parent(std::wstring const& path, StagingRoot const& root,
                                      std::string& name, bool& missing) {
  std::vector<std::wstring_view> const names = names_of(path);
  std::vector<std::wstring_view> const base = names_of(root.path);
  bool const beside = root.file && names.size() == base.size();
  std::filesystem::path folder = Utilities::to_path(root.path);
  if (beside) folder = folder.parent_path();
  missing = false;
  platform::FileDescriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = beside ? base.size() - 1 : base.size(); fd && i + 1 < names.size(); ++i) {
    std::string const step = Utilities::util::wstring_to_string(std::wstring(names[i]));
    fd = platform::FileDescriptor(
        ::openat(fd.get(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) {
    missing = errno == ENOENT;
    return {};
  }
  name = Utilities::util::wstring_to_string(std::wstring(names.back()));
  return fd;
}

Cleared local_cleared(std::wstring const& path, StagingRoot const& root) {
  std::string name;
  bool missing = false;
  platform::FileDescriptor const folder = local_parent(path, root, name, missing);
  if (!folder) {
    if (missing) return Cleared::Yes;
    Utilities::log_at(LogLevel::Warning,
                      Utilities::translation::translate("staging_entry_not_ours") + path);
    return Cleared::Yes;
  }
  struct stat st {};
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Cleared::Yes : Cleared::No;
  // Only a file was ever made there; anything else is not ours to remove.
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return Cleared::Yes;
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0)
    return errno == ENOENT ? Cleared::Yes : Cleared::No;
  return Cleared::Yes;
}

// A staging file a renamed folder carried off: removed should it stand at its name again, else
// kept noted for the walk that meets it where it went.
Cleared lost_cleared(Entry const& entry, StagingRoot const& root) {
  std::string name;
  bool missing = false;
  platform::FileDescriptor const folder = local_parent(entry.path, root, name, missing);
  struct stat st {};
  if (!folder || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) ||
      Utilities::staging::identity_of({st.st_dev, st.st_ino}) != entry.upload)
    return Cleared::No;
  return ::unlinkat(folder.get(), name.c_str(), 0) == 0 || errno == ENOENT ? Cleared::Yes
                                                                           : Cleared::No;
}

}  // namespace

std::vector<StagingRoot> staging_roots(SyncItem const& item) {
  bool const file = item.type == SyncItemType::File;
  std::vector<StagingRoot> roots;
  for (std::unique_ptr<SyncPath> const* side : {&item.source(), &item.target()}) {
    if (!*side) continue;
    bool const remote = (*side)->kind == SyncPath::Ssh;
    std::wstring const text = (*side)->path();
    roots.push_back({remote ? text : without_volume_spec(text), remote, file});
    // A side without volumes is walked under its text as configured.
    if (!remote && roots.back().path != text) roots.push_back({text, false, file});
  }
  // A deleted file copied into the bin from another volume is staged there.
  roots.push_back({Utilities::from_path(RecycleBin::instance().bin_path()), false, false});
  return roots;
}

void clear_staging_leftovers(Utilities::staging::Record& record,
                             std::vector<StagingRoot> const& roots) {
  // What another process's pass of the item has under way is noted here too: nothing is
  // cleared while one is running.
  if (!record.alone()) {
    Utilities::log_at(LogLevel::Debug, L"staging leftovers left for a later pass: in use");
    return;
  }
  struct Shared {
    Utilities::staging::Record& record;
    ~Shared() { record.shared(); }
  } const shared{record};
  std::vector<Entry> kept;
  // One account that cannot be reached costs one time-out, not one for each of its entries.
  std::set<std::wstring> unreachable;
  for (Entry const& entry : record.left()) {
    StagingRoot const* const root = item_root(entry, roots);
    if (root == nullptr) {
      Utilities::log_at(LogLevel::Warning,
                        Utilities::translation::translate("staging_entry_not_ours") + entry.path);
      continue;
    }
    bool const remote = entry.kind != Kind::Local && entry.kind != Kind::Lost;
    if (remote && unreachable.count(account_prefix(entry.path)) > 0) {
      kept.push_back(entry);
      continue;
    }
    Cleared const cleared =
        entry.kind == Kind::Local  ? local_cleared(entry.path, *root)
        : entry.kind == Kind::Lost ? lost_cleared(entry, *root)
        : entry.kind == Kind::Remote
            ? remote_cleared(RemotePlace(entry.path).remove_leftover(entry.path))
        : entry.kind == Kind::Opening  ? opening_cleared(entry.path)
        : entry.kind == Kind::Aside    ? aside_cleared(entry.path)
        : entry.kind == Kind::Starting ? starting_cleared(entry)
                                       : upload_cleared(entry);
    if (cleared == Cleared::Yes) {
      Utilities::log_at(LogLevel::Debug, L"leftover staging file removed: " + entry.path);
      continue;
    }
    if (cleared == Cleared::Unreachable) unreachable.insert(account_prefix(entry.path));
    kept.push_back(entry);
  }
  try {
    record.settle(kept);
  } catch (std::system_error const& e) {
    Utilities::log_at(LogLevel::Warning, Utilities::util::string_to_wstring(e.what()));
  }
}

}  // namespace KVO_Core
