// How long a server that took a connection or a request may stay silent before it is given up.
#pragma once

namespace KVO_Core {

// `shipped` seconds. A build with PELLI_TEST_ENDPOINTS takes PELLI_TEST_STALL_SECONDS instead
// when that is a positive number, so that tests of servers that stop answering need not wait out
// the real limits. Read at every connection and request, which each ask once.
long stall_seconds(long shipped);

}  // namespace KVO_Core
