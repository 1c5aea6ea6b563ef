// Whether two addresses lead to the same server, so a credential meant for one may go to the
// other, and which server an address names.
#pragma once

#include <string>

namespace KVO_Core {

// Same scheme, host (letter case aside) and port, the scheme's default port filled in. False
// when either address cannot be parsed or names user information.
bool same_origin(std::string const& a, std::string const& b);

// The host an address names, in lower case; empty when it cannot be parsed.
std::string host_of(std::string const& address);

}  // namespace KVO_Core
