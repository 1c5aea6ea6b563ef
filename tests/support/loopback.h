// Plain TCP clients of servers on 127.0.0.1, for tests that play a browser or a stray program.
#pragma once

#include <string>

#include "platform/FileDescriptor.h"

namespace test_support {

// A blocking connection to 127.0.0.1:port; empty when it could not be made.
platform::FileDescriptor connect_loopback(int port);
// Everything the peer sends until it closes the connection, or what came within 20 s.
std::string read_until_closed(int fd);

}  // namespace test_support
