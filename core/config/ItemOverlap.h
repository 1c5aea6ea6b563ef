// Whether sync items write into each other's trees, on local and remote sides alike. Two items
// that write into one tree undo or delete each other's files; one that writes into another's
// source changes or deletes what that one backs up; an item whose own roots overlap copies a
// tree into itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/config/SyncItem.h"

namespace KVO_Core {

// Where a side of an item lies: a local folder, or a path at a server place.
struct ItemRoot {
  std::wstring text;  // as the side names it, for messages
  // Empty for a local root. A remote one: the server and the account's place on it (host, port
  // and user; or the address's scheme and host; an OAuth store's account), whatever the
  // account's name.
  std::string place;
  // An SFTP server's host, in lower case: two names of one server (a name and its address) are
  // one place. Empty for other roots, whose place names their host.
  std::string host;
  // The local path; or the names below the place, the first "~" for a path from the login's
  // home folder.
  std::vector<std::string> names;
  std::filesystem::path local;
};

// The root of the side; none for a side that is not set.
std::optional<ItemRoot> item_root(SyncPath const& side);

// Equal, or one inside the other. Local roots are compared as the engine compares them (also
// through links); a remote root only with one at the same place, by its names. SFTP hosts are the
// same when their names are, or when an address one resolves to is one of the other's.
bool item_roots_overlap(ItemRoot const& a, ItemRoot const& b);

struct ItemOverlap {
  enum class Kind {
    OwnRoots,     // `mine` is the item's source, `theirs` its target
    WritesInto,   // the item writes into `mine`, which overlaps `theirs` of item `other`
    WrittenInto,  // item `other` writes into `theirs`, which overlaps `mine` of the item
  };
  Kind kind;
  std::wstring mine;
  std::wstring other;
  std::wstring theirs;
};

// The first overlap of the item with itself or with one of `items`; the entry named `replaced`
// is the one the item replaces and is passed over.
std::optional<ItemOverlap> find_item_overlap(SyncItem const& item,
                                             std::vector<SyncItem> const& items,
                                             std::wstring const& replaced);

}  // namespace KVO_Core
