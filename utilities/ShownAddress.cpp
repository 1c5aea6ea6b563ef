#include "utilities/ShownAddress.h"

namespace Utilities {

std::string shown_address(std::string const& url) {
  std::size_t const scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t const host = scheme + 3;
  // The authority ends at the path, the query or the fragment; an "@" after it is the path's.
  std::size_t const end = url.find_first_of("/?#", host);
  std::size_t const at = url.rfind('@', end == std::string::npos ? url.size() : end - 1);
  if (at == std::string::npos || at < host) return url;
  std::size_t const colon = url.find(':', host);
  std::size_t const hidden = colon < at ? colon + 1 : host;
  return url.substr(0, hidden) + "***" + url.substr(at);
}

}  // namespace Utilities
