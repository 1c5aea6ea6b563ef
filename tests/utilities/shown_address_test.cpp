// An address as the log and the listings show it: the password of its user information hidden,
// the rest as written.
#include <gtest/gtest.h>

#include "utilities/ShownAddress.h"

namespace {

TEST(ShownAddress, HidesThePasswordAndKeepsTheRest) {
  struct Case {
    char const* url;
    char const* shown;
  } const cases[] = {
      {"http://davuser:SECRETPW@127.0.0.1:8080/dav/", "http://davuser:***@127.0.0.1:8080/dav/"},
      // Without a colon the user information may be a token: hidden whole.
      {"https://token123@dav.example.org/", "https://***@dav.example.org/"},
      {"https://me:p@ss@dav.example.org/a", "https://me:***@dav.example.org/a"},
      {"https://me:secret@dav.example.org", "https://me:***@dav.example.org"},
      {"https://me:secret@dav.example.org?x=1", "https://me:***@dav.example.org?x=1"},
      // An "@" of the path or the query is no user information.
      {"https://dav.example.org/a@b", "https://dav.example.org/a@b"},
      {"https://dav.example.org/?to=a@b", "https://dav.example.org/?to=a@b"},
      {"https://dav.example.org:8443/dav/", "https://dav.example.org:8443/dav/"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(Utilities::shown_address(c.url), c.shown) << c.url;
}

}  // namespace
