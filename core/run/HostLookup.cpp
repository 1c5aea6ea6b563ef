#include "core/run/HostLookup.h"

#include <netdb.h>

#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

HostAnswer resolver_answer(std::string const& host) {
  addrinfo* found = nullptr;
  int const rc = getaddrinfo(host.c_str(), nullptr, nullptr, &found);
  if (found) freeaddrinfo(found);
  if (rc == 0) return HostAnswer::address;
  // The name server answered: no such name, or a name without an address.
  if (rc == EAI_NONAME || rc == EAI_NODATA) return HostAnswer::no_such_host;
  return HostAnswer::no_answer;
}

std::wstring host_not_found_text(std::string const& host) {
  return Utilities::translation::translate("host_not_found",
                                           {Utilities::util::string_to_wstring(host)});
}

}  // namespace KVO_Core
