/*
 * Tests the text helpers in both directions between UTF-8 bytes and wide strings, plus the strict
 * decimal reader and its 16-bit wrapper. Decoding turns each malformed piece into U+FFFD and keeps
 * going. Encoding replaces surrogates and values above U+10FFFF. A full round trip covers every
 * scalar value. decimal_number takes digits alone, with surrounding whitespace, up to an inclusive
 * maximum. to_uint16_t raises out_of_range with a fixed message for numbers that are too large,
 * and invalid_argument for anything that is not a number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/Util.h"

using Utilities::util::decimal_number;
using Utilities::util::string_to_wstring;
using Utilities::util::to_uint16_t;
using Utilities::util::wstring_to_string;

namespace {

// U+FFFD, the replacement character, is the only thing the decoder and encoder put in place of
// input they reject.
constexpr wchar_t R = 0xFFFD;

struct DecodeCase {
  char const* what;
  std::string bytes;
  std::wstring expected;
};

// A complete sequence that is overlong, a surrogate, or above U+10FFFF gives one R. A sequence cut
// short by the end or by a non-continuation byte gives one R per byte consumed, and the breaking
// byte is decoded afresh. For example, E2 28 A1 gives R, '(', R.
TEST(TextConversion, DecodesWellFormedAndMalformedUtf8) {
  std::vector<DecodeCase> const cases = {
      {"empty", "", L""},
      {"ascii with NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"two bytes", "\xC3\xA4", L"\u00E4"},
      {"three bytes", "\xE2\x82\xAC", L"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
      {"bad continuation read again", "\xC3\x28", {R, L'('}},
      {"overlong two bytes", "\xC0\x80", {R}},
      {"overlong two bytes C1", "\xC1\xBF", {R}},
      {"overlong three bytes", "\xE0\x80\x80", {R}},
      {"overlong four bytes", "\xF0\x80\x80\x80", {R}},
      {"surrogate", "\xED\xA0\x80", {R}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {R}},
      {"truncated at end", "\xE2\x82", {R, R}},
      {"truncated four at end", "x\xF0\x9F\x98", {L'x', R, R, R}},
      {"stray continuation",
       "\x80"
       "a",
       {R, L'a'}},
      {"F8 lead and its tail", "\xF8\x88\x80\x80\x80", {R, R, R, R, R}},
      {"FF", "\xFF", {R}},
      {"three-byte broken in the middle", "\xE2\x28\xA1", {R, L'(', R}},
      {"four-byte broken at its last byte", "\xF0\x9F\x98\x41", {R, R, R, L'A'}},
  };
  for (auto const& c : cases) EXPECT_EQ(string_to_wstring(c.bytes), c.expected) << c.what;
}

struct EncodeCase {
  std::wstring text;
  std::string expected;
};

TEST(TextConversion, EncodesScalarsAndReplacesTheRest) {
  // The pairs 7F/80, 7FF/800 and FFFF/10000 sit on each boundary where the encoded length grows by
  // one byte.
  std::vector<EncodeCase> const cases = {
      {std::wstring(1, L'\0'), std::string(1, '\0')},
      {L"\x7F", "\x7F"},
      {L"\x80", "\xC2\x80"},
      {L"\x7FF", "\xDF\xBF"},
      {L"\x800", "\xE0\xA0\x80"},
      {L"\xFFFF", "\xEF\xBF\xBF"},
      {L"\U00010000", "\xF0\x90\x80\x80"},
      {L"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {{static_cast<wchar_t>(0xD800)}, "\xEF\xBF\xBD"},
      {{static_cast<wchar_t>(0xDFFF)}, "\xEF\xBF\xBD"},
      {{static_cast<wchar_t>(0x110000)}, "\xEF\xBF\xBD"},
      {{static_cast<wchar_t>(-1)}, "\xEF\xBF\xBD"},
      {{L'a', static_cast<wchar_t>(0xDC00), L'b'},
       "a\xEF\xBF\xBD"
       "b"},
  };
  // Only the first character is streamed on failure, as a number, since the case holds no label of
  // its own.
  for (auto const& c : cases)
    EXPECT_EQ(wstring_to_string(c.text), c.expected) << static_cast<long>(c.text[0]);
}

TEST(TextConversion, EveryScalarValueRoundTrips) {
  std::wstring all;
  // The loop skips D800 to DFFF, which are not scalar values and would come back as U+FFFD. That
  // leaves 1,112,064 characters.
  for (wchar_t c = 0; c <= 0x10FFFF; ++c)
    if (c < 0xD800 || c > 0xDFFF) all += c;
  EXPECT_EQ(string_to_wstring(wstring_to_string(all)), all);
}

// A number is its digits alone: read from its leading digits, "1e3" would be 1.
TEST(DecimalNumber, IsDigitsAloneWithinTheRange) {
  struct Case {
    std::wstring text;
    // The inclusive upper bound: "1440" against 1439 is refused, and "0" against 0 is accepted.
    std::uint64_t most;
    std::optional<std::uint64_t> expected;
  };
  constexpr auto none = std::nullopt;
  // Only ASCII whitespace around the digits is trimmed. No-break space, signs (even "-0"),
  // non-ASCII digits and any overflow past UINT64_MAX give nullopt rather than a wrapped or
  // partial value.
  for (auto const& c : std::vector<Case>{
           {L"0", 65535, 0},
           {L"65535", 65535, 65535},
           {L"007", 65535, 7},
           {L" 42\t", 65535, 42},
           {L"\r\n3 ", 9, 3},
           {L"1439", 1439, 1439},
           {L"1440", 1439, none},
           {L"65536", 65535, none},
           {L"0", 0, 0},
           {L"5", 0, none},
           {L"18446744073709551615", UINT64_MAX, UINT64_MAX},
           {L"18446744073709551616", UINT64_MAX, none},
           {L"99999999999999999999999", 65535, none},
           {L"", 65535, none},
           {L"  ", 65535, none},
           {L"1e3", 65535, none},
           {L"12abc", 65535, none},
           {L"1h", 65535, none},
           {L"0x10", 65535, none},
           {L"2.5", 65535, none},
           {L"-1", 65535, none},
           {L"-0", 65535, none},
           {L"+7", 65535, none},
           {L"4 2", 65535, none},
           {L"12\u00A0", 65535, none},
           {L"\u0664\u0662", 65535, none},
           {L"\uFF11", 65535, none},
       })
    EXPECT_EQ(decimal_number(c.text, c.most), c.expected)
        << "\"" << wstring_to_string(c.text) << "\" up to " << c.most;
}

TEST(ToUint16, RefusesWithItsMessage) {
  EXPECT_EQ(to_uint16_t(L" 65535 "), 65535);
  // The message repeats the text as given, so the 23-digit case shows in full rather than a
  // clipped value.
  for (std::wstring const text : {L"65536", L"99999999999999999999999"}) {
    try {
      to_uint16_t(text);
      ADD_FAILURE() << "no exception for " << wstring_to_string(text);
    } catch (std::out_of_range const& e) {
      EXPECT_EQ(std::string(e.what()), "value outside 0..65535: " + wstring_to_string(text));
    }
  }
  // " 42abc" and "70000x" are invalid_argument, not out_of_range: trailing junk is refused before
  // the range is checked.
  for (std::wstring const text : {L"abc", L"", L"-1", L" 42abc", L"70000x"})
    EXPECT_THROW(to_uint16_t(text), std::invalid_argument) << wstring_to_string(text);
}

}  // namespace
