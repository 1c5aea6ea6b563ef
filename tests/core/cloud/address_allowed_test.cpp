#include "core/cloud/AddressAllowed.h"

#include <gtest/gtest.h>

namespace {

using KVO_Core::webdav::address_allowed;

struct Case {
  char const* url;
  bool allowed;
};

TEST(AddressAllowed, TakesHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  Case const cases[] = {
      {"https://dav.example.org/remote.php/webdav", true},
      {"https://dav.example.org:8443", true},
      {"https://[2001:db8::1]/dav/", true},
      {"http://localhost", true},
      {"http://localhost:8080/dav/", true},
      {"http://localhost/dav", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8081/dav/", true},
      {"http://[::1]", true},
      {"http://[::1]:8080/dav", true},
      {"http://dav.example.org/", false},
      {"http://192.168.1.2/dav", false},
      {"http://localhost.example.org/", false},
      {"http://localhostx/", false},
      {"http://127.0.0.1.example.org/", false},
      {"http://[::2]/", false},
      {"HTTPS://dav.example.org/", false},
      {"Http://localhost/", false},
      {"ftp://localhost/", false},
      {"file:///etc/passwd", false},
      {"localhost/dav", false},
      {"", false},
      {"https://", false},
      {"http://", false},
  };
  for (Case const& c : cases) EXPECT_EQ(address_allowed(c.url), c.allowed) << c.url;
}

// Text that begins like an allowed address but sends the request (and the credentials) in
// clear to another host.
TEST(AddressAllowed, RefusesUserInformationAndHostsHiddenBehindAnAllowedPrefix) {
  char const* const hostile[] = {
      "http://127.0.0.1:80@other.example.org/", "http://localhost@other.example.org/dav",
      "http://localhost:@other.example.org/",   "http://[::1]@other.example.org/",
      "http://user:secret@localhost/dav",       "https://user:secret@dav.example.org/",
      "https://user@dav.example.org/",          "http://localhost\\@other.example.org/",
      "http://localhost /@other.example.org/",  "http://localhost\t/",
      "http://localhost%2f@other.example.org/", "http://localhost;auth=x@other.example.org/",
  };
  for (char const* url : hostile) EXPECT_FALSE(address_allowed(url)) << url;
}

}  // namespace
