/*
 * Remembers, per object, the local time paired with an S3 version (size, etag, modified) that was
 * read or written. A later listing showing that same version returns the stored time. Entries are
 * keyed by known_name, and every map access holds mutex_. keep stamps each entry's use and, at
 * LIMIT, drops the less recently used half. folder_listed drops entries that a folder's listing no
 * longer shows.
 */
#include "core/cloud/s3/S3KnownTimes.h"

#include <algorithm>
#include <vector>

namespace KVO_Core::s3 {

std::string known_name(std::string const& address, std::string const& user,
                       std::string const& bucket, std::string const& key) {
  // NUL is in no address, user or bucket name.
  std::string name = address;
  // NUL separators keep ("a","bc") and ("ab","c") as different names.
  for (std::string const* part : {&user, &bucket, &key}) (name += '\0') += *part;
  return name;
}

namespace {

// Listings and headers may quote an ETag or not.
std::string bare_etag(std::string const& etag) {
  // Example: "\"abc\"" gives "abc"; a lone "\"" gives "", since its end quote would be its start.
  std::size_t const start = etag.starts_with('"') ? 1 : 0;
  std::size_t const end =
      etag.size() > start && etag.ends_with('"') ? etag.size() - 1 : etag.size();
  return etag.substr(start, end - start);
}

}  // namespace

void KnownTimes::read(std::string const& object, ObjectVersion const& version, std::int64_t own,
                      std::int64_t answered) {
  ObjectVersion const bare{version.size, bare_etag(version.etag), version.modified};
  // A version lacking an etag or time, or answered no later than its own modified time, is not
  // remembered, and any old entry goes.
  if (bare.etag.empty() || bare.modified <= 0 || answered <= bare.modified) {
    forget(object);
    return;
  }
  keep(object, {bare, own, answered, 0});
}

void KnownTimes::wrote(std::string const& object, std::uint64_t size, std::string const& etag,
                       std::int64_t own, std::int64_t answered) {
  if (etag.empty() || answered <= 0) {
    forget(object);
    return;
  }
  // Modified 0 marks a write whose LastModified is not yet known; listed fills it in from the
  // first matching listing.
  keep(object, {{size, bare_etag(etag), 0}, own, answered, 0});
}

void KnownTimes::forget(std::string const& object) {
  std::lock_guard const lock(mutex_);
  objects_.erase(object);
}

std::optional<std::int64_t> KnownTimes::listed(std::string const& object,
                                               ObjectVersion const& shown) {
  ObjectVersion const version{shown.size, bare_etag(shown.etag), shown.modified};
  std::lock_guard const lock(mutex_);
  auto const found = objects_.find(object);
  if (found == objects_.end()) return std::nullopt;
  Known& known = found->second;
  // A shown version without an etag or time cannot be matched, so the entry is dropped.
  if (version.etag.empty() || version.modified <= 0) {
    objects_.erase(found);
    return std::nullopt;
  }
  // Our upload's own LastModified lies no later than the answer to it; a later one is another
  // client's write of the same bytes.
  if (known.version.modified == 0 && version.modified <= known.answered &&
      known.version.size == version.size && known.version.etag == version.etag)
    known.version.modified = version.modified;
  // Any difference in size, etag or modified means the object changed since, so its own time no
  // longer applies.
  if (!(known.version == version)) {
    objects_.erase(found);
    return std::nullopt;
  }
  // Each match renews the entry's use stamp, keeping it out of the half keep evicts.
  known.met = ++stamp_;
  return known.own;
}

void KnownTimes::folder_listed(std::string const& folder, std::set<std::string> const& shown) {
  std::lock_guard const lock(mutex_);
  for (auto it = objects_.lower_bound(folder);
       it != objects_.end() && it->first.starts_with(folder);) {
    // Only names with no further '/' after the folder prefix are direct children; deeper entries
    // were not in this listing and stay.
    bool const inside = it->first.find('/', folder.size()) == std::string::npos;
    it = inside && !shown.contains(it->first) ? objects_.erase(it) : std::next(it);
  }
}

std::size_t KnownTimes::size() const {
  std::lock_guard const lock(mutex_);
  return objects_.size();
}

void KnownTimes::keep(std::string const& object, Known known) {
  std::lock_guard const lock(mutex_);
  // Example: four entries stamped 1–4 give middle index 2, the value 3, so the three stamped up to
  // 3 go and only 4 stays.
  if (objects_.size() >= LIMIT && !objects_.contains(object)) {
    std::vector<std::uint64_t> stamps;
    stamps.reserve(objects_.size());
    for (auto const& [name, entry] : objects_) stamps.push_back(entry.met);
    auto const middle = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() / 2);
    std::nth_element(stamps.begin(), middle, stamps.end());
    std::uint64_t const cut = *middle;
    std::erase_if(objects_, [cut](auto const& entry) { return entry.second.met <= cut; });
  }
  // The stamp is taken after eviction, so the new entry is the most recent one.
  known.met = ++stamp_;
  objects_[object] = std::move(known);
}

}  // namespace KVO_Core::s3
