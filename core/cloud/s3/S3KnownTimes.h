// The own times of objects that this process read or wrote, each with the version of the object
// it belongs to, so that a listing that shows that very version answers the time without a look.
// S3 replaces an object whole, and every write gives it a new LastModified and, for other bytes,
// another ETag: an object listed with the size, ETag and LastModified of a version whose time was
// read still carries that time. Kept in memory only (the first pass after a start looks as
// before), bounded and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace KVO_Core::s3 {

// What a listing or an answer tells of one version of an object.
struct ObjectVersion {
  std::uint64_t size = 0;
  std::string etag;           // as the server gave it
  std::int64_t modified = 0;  // LastModified, Unix seconds

  friend bool operator==(ObjectVersion const&, ObjectVersion const&) = default;
};

// The name an object is remembered by: the account's address and user, the bucket and the key
// (for a folder, its prefix ending in "/", or empty for the bucket's top).
std::string known_name(std::string const& address, std::string const& user,
                       std::string const& bucket, std::string const& key);

class KnownTimes {
 public:
  // The most objects remembered; past it, the half met longest ago is forgotten.
  static constexpr std::size_t LIMIT = 200'000;

  // An answer given in the second `answered` (its Date) named the object's version and own
  // time. Remembered only for a version written in an earlier second: a write later within the
  // version's own second would be listed with the same LastModified.
  void read(std::string const& object, ObjectVersion const& version, std::int64_t own,
            std::int64_t answered);
  // This process's upload of `size` bytes with that ETag, carrying `own`, answered in the second
  // `answered`. Its LastModified is the one the first listing of that ETag and size shows, when it
  // lies no later than the answer.
  void wrote(std::string const& object, std::uint64_t size, std::string const& etag,
             std::int64_t own, std::int64_t answered);
  void forget(std::string const& object);
  // The own time of the version a listing shows; none when it is not known. A remembered other
  // version is forgotten.
  std::optional<std::int64_t> listed(std::string const& object, ObjectVersion const& version);
  // A complete listing of the folder (names ending in "/") showed these objects directly inside
  // it: the others there are forgotten.
  void folder_listed(std::string const& folder, std::set<std::string> const& shown);
  std::size_t size() const;

 private:
  struct Known {
    ObjectVersion version;  // of an upload no listing showed yet: modified 0
    std::int64_t own = 0;
    std::int64_t answered = 0;
    std::uint64_t met = 0;  // the stamp of the last call that met it
  };

  void keep(std::string const& object, Known known);

  mutable std::mutex mutex_;
  std::map<std::string, Known> objects_;
  std::uint64_t stamp_ = 0;
};

}  // namespace KVO_Core::s3
