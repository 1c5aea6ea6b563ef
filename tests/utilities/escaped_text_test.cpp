#include "utilities/EscapedText.h"

#include <gtest/gtest.h>

#include "utilities/Util.h"

namespace {

using Utilities::escaped_text;
using Utilities::unescaped_text;
using Utilities::util::string_to_wstring;

struct Case {
  std::string raw;
  std::string escaped;
};

// The UTF-8 and the wide form agree, and every text comes back whole.
TEST(EscapedText, ControlsAndBackslashesAreVisibleAndComeBack) {
  Case const cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\nFatalError: forged", "a\\nFatalError: forged"},
      {"cr\r\nlf", "cr\\r\\nlf"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[2J", "esc\\x1B[2J"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7F"},
      {"csi\xc2\x9b"
       "31m",
       "csi\\u009B31m"},
      // A backslash is doubled where it would read as an escape, so the two characters "\n" in
      // a name differ from a line feed; elsewhere it stays single.
      {"same\\name.txt", "same\\\\name.txt"},
      {"x\\\n", "x\\\\\\n"},
      {"two\\\\", "two\\\\\\"},
      {"hex\\x41 \\u0085", "hex\\\\x41 \\\\u0085"},
      {"say \\\"hi\\\" C:\\Users\\", "say \\\"hi\\\" C:\\Users\\"},
      // Printable text beyond ASCII, just above the C1 range included, passes untouched.
      {"\xc2\xa0\xc3\xbc\xe2\x80\xa8", "\xc2\xa0\xc3\xbc\xe2\x80\xa8"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(escaped_text(c.raw), c.escaped) << c.escaped;
    std::wstring const wide = string_to_wstring(c.raw);
    EXPECT_EQ(escaped_text(wide), string_to_wstring(c.escaped)) << c.escaped;
    EXPECT_EQ(unescaped_text(escaped_text(wide)), wide) << c.escaped;
  }
}

// Status files written before doubled every backslash; a stray backslash stands for itself.
TEST(EscapedText, UnescapingTakesOlderAndStrayForms) {
  EXPECT_EQ(unescaped_text(L"/a\\\\b \\\\slash"), L"/a\\b \\slash");
  EXPECT_EQ(unescaped_text(L"a\\qb \\xZ1 end\\"), L"a\\qb \\xZ1 end\\");
  EXPECT_EQ(unescaped_text(L"\\x1b\\u0085"), L"\x1b\x85");
}

}  // namespace
