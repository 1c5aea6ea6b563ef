// What the system's resolver says about a server's name that could not be used: a name it
// knows to have no address is the name's fault, while a resolver that cannot answer at all
// means the network is down.
#pragma once

#include <string>

namespace KVO_Core {

enum class HostAnswer { address, no_such_host, no_answer };

// One lookup of the name, as the connection made it.
HostAnswer resolver_answer(std::string const& host);
// "host not found: <host>", translated.
std::wstring host_not_found_text(std::string const& host);

}  // namespace KVO_Core
