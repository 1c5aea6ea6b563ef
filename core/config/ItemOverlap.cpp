#include "core/config/ItemOverlap.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <set>

#include "core/config/RootOverlap.h"
#include "core/config/VolumeName.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

using Utilities::util::lowercase;

// The names of a path appended, "." and empty ones left out and ".." taking one back where it
// can.
void append_names(std::string const& path, std::vector<std::string>& names) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t const slash = std::min(path.find('/', start), path.size());
    std::string const name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name == ".." && !names.empty() && names.back() != ".." && names.back() != "~")
      names.pop_back();
    else
      names.push_back(name);
  }
}

// An address's scheme and host (without a login in it or its scheme's own port); the names of
// its path go to `names`.
std::string address_place(std::string const& url, std::vector<std::string>& names) {
  std::size_t const scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "address " + url;
  std::string const scheme = lowercase(url.substr(0, scheme_end));
  std::string rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  std::size_t const slash = std::min(rest.find('/'), rest.size());
  std::string authority = lowercase(rest.substr(0, slash));
  if (std::size_t const at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  for (auto const& [name, port] : {std::pair{"http", ":80"}, std::pair{"https", ":443"}})
    if (scheme == name && authority.ends_with(port))
      authority.resize(authority.size() - std::string(port).size());
  append_names(rest.substr(slash), names);
  return scheme + "://" + authority;
}

// The addresses a host name resolves to, as text; empty when it does not resolve.
std::set<std::string> addresses_of(std::string const& host) {
  std::set<std::string> found;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return found;
  for (addrinfo const* at = list; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    void const* address =
        at->ai_family == AF_INET
            ? static_cast<void const*>(&reinterpret_cast<sockaddr_in const*>(at->ai_addr)->sin_addr)
            : static_cast<void const*>(
                  &reinterpret_cast<sockaddr_in6 const*>(at->ai_addr)->sin6_addr);
    if (::inet_ntop(at->ai_family, address, text, sizeof text)) found.insert(text);
  }
  ::freeaddrinfo(list);
  return found;
}

// Two names of one server: `localhost` and `127.0.0.1`, or a name and its address. Names that do
// not resolve (no network) are told apart by their text alone.
bool same_host(std::string const& a, std::string const& b) {
  std::set<std::string> const of_a = addresses_of(a);
  if (of_a.empty()) return false;
  for (std::string const& address : addresses_of(b))
    if (of_a.contains(address)) return true;
  return false;
}

ItemRoot remote_root(SshPath const& side) {
  ItemRoot root{side.path(), {}, {}, {}, {}};
  SshAccount const& account = side.account();
  std::string path = Utilities::util::wstring_to_string(side.remote_path());
  bool const oauth = account.kind == SshAccount::GoogleDrive ||
                     account.kind == SshAccount::OneDrive || account.kind == SshAccount::Dropbox;
  if (oauth) {
    // Every account of a kind has the same address: only the account tells whose drive it is.
    root.place = "drive " + std::to_string(account.kind) + " " + account.name();
  } else if (!account.url.empty()) {
    root.place = address_place(account.url, root.names);
  } else {
    root.place = "sftp " + account.user() + "@:" + std::to_string(account.port);
    root.host = lowercase(account.host());
    // A path that is not rooted starts in the login's home folder.
    if (!path.starts_with('/')) {
      root.names.emplace_back("~");
      if (path == "~" || path.starts_with("~/")) path.erase(0, 1);
    }
  }
  append_names(path, root.names);
  return root;
}

// The roots a pass of the item writes into: its target, and its source when it goes both ways.
std::vector<ItemRoot> written_roots(SyncItem const& item) {
  std::vector<ItemRoot> roots;
  if (item.target())
    if (auto target = item_root(*item.target())) roots.push_back(*target);
  if (item.flags.twoWaySync && item.source())
    if (auto source = item_root(*item.source())) roots.push_back(*source);
  return roots;
}

std::vector<ItemRoot> all_roots(SyncItem const& item) {
  std::vector<ItemRoot> roots;
  for (auto const* side : {&item.source(), &item.target()})
    if (*side)
      if (auto root = item_root(**side)) roots.push_back(*root);
  return roots;
}

}  // namespace

std::optional<ItemRoot> item_root(SyncPath const& side) {
  if (side.kind == SyncPath::Ssh) return remote_root(static_cast<SshPath const&>(side));
  std::filesystem::path const local = Utilities::to_path(without_volume_spec(side.path()));
  return ItemRoot{Utilities::from_path(local), {}, {}, {}, local};
}

bool item_roots_overlap(ItemRoot const& a, ItemRoot const& b) {
  if (a.place != b.place) return false;
  if (a.host != b.host && !same_host(a.host, b.host)) return false;
  if (a.place.empty()) return roots_overlap(a.local, b.local);
  std::size_t const common = std::min(a.names.size(), b.names.size());
  return std::equal(a.names.begin(), a.names.begin() + static_cast<std::ptrdiff_t>(common),
                    b.names.begin());
}

std::optional<ItemOverlap> find_item_overlap(SyncItem const& item,
                                             std::vector<SyncItem> const& items,
                                             std::wstring const& replaced) {
  using Kind = ItemOverlap::Kind;
  if (item.source() && item.target()) {
    auto const source = item_root(*item.source());
    auto const target = item_root(*item.target());
    if (source && target && item_roots_overlap(*source, *target))
      return ItemOverlap{Kind::OwnRoots, source->text, {}, target->text};
  }
  for (SyncItem const& other : items) {
    if (other.name == replaced) continue;
    for (ItemRoot const& mine : written_roots(item))
      for (ItemRoot const& theirs : all_roots(other))
        if (item_roots_overlap(mine, theirs))
          return ItemOverlap{Kind::WritesInto, mine.text, other.name, theirs.text};
    for (ItemRoot const& theirs : written_roots(other))
      for (ItemRoot const& mine : all_roots(item))
        if (item_roots_overlap(mine, theirs))
          return ItemOverlap{Kind::WrittenInto, mine.text, other.name, theirs.text};
  }
  return std::nullopt;
}

}  // namespace KVO_Core
