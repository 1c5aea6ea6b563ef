/*
 * Converts between wide text and UTF-8 by hand, with no locale involved, and checks UTF-8 for
 * well-formedness. It also parses bounded decimal numbers, formats values and file times, and does
 * small trimming, case, splitting and joining work. The encoder append_utf8 is shared by
 * wstring_to_string. Scalar-value checks use is_scalar_value, and both trimmed overloads and both
 * joined overloads go through one template each, so the char and wchar_t versions behave alike.
 */
#include "utilities/Util.h"

#include <ctime>
#include <cwctype>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "utilities/FileTime.h"

namespace Utilities::util {

namespace {

// U+FFFD, written in place of any character or byte sequence that cannot be represented.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Signed 64-bit so that a negative wchar_t, which is possible where wchar_t is signed, is rejected
// rather than wrapping to a large value.
bool is_scalar_value(std::int64_t c) {
  return c >= 0 && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

// Picks the 1 to 4 byte form from the value's size and spreads its bits over the lead and
// continuation bytes; U+20AC gives 0xE2 0x82 0xAC. The caller must pass a scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The same four characters serve char and wchar_t text; a char is widened before the test.
bool is_trim_char(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

template <typename Char>
std::basic_string<Char> trimmed_view(std::basic_string_view<Char> text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_trim_char(static_cast<wchar_t>(text[begin]))) ++begin;
  while (end > begin && is_trim_char(static_cast<wchar_t>(text[end - 1]))) --end;
  // When every character is a trim character, begin meets end and the result is empty.
  return std::basic_string<Char>(text.substr(begin, end - begin));
}

template <typename Char>
std::basic_string<Char> joined_parts(std::vector<std::basic_string<Char>> const& parts,
                                     std::basic_string_view<Char> separator) {
  std::basic_string<Char> out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes only between neighbours, so {"a","b"} with "," gives "a,b" and one
    // element gives itself.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string wstring_to_string(std::wstring const& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    // Every wide character is checked and encoded on its own; anything outside 0..0x10FFFF, or in
    // the surrogate range, becomes U+FFFD.
    auto value = static_cast<std::int64_t>(c);
    append_utf8(out, is_scalar_value(value) ? static_cast<char32_t>(value) : REPLACEMENT);
  }
  return out;
}

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto const c = static_cast<unsigned char>(text[i]);
    // The expected length comes from the lead byte's high bits; a stray continuation byte
    // (10xxxxxx) or 0xF8..0xFF gives 0 and fails.
    std::size_t length = c < 0x80           ? 1
                         : (c >> 5) == 0x6  ? 2
                         : (c >> 4) == 0xE  ? 3
                         : (c >> 3) == 0x1E ? 4
                                            : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Masks off the length marker of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    std::uint32_t code = length == 1 ? c : c & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto const next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond Unicode would not come back as these bytes.
    if ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) ||
        (length == 4 && code < 0x10000) || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF)
      return false;
    i += length;
  }
  return true;
}

std::wstring string_to_wstring(std::string const& text) {
  std::wstring out;
  out.reserve(text.size());
  std::size_t i = 0;
  std::size_t const n = text.size();
  while (i < n) {
    auto const lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += static_cast<wchar_t>(lead);
      ++i;
      continue;
    }
    std::size_t length;
    char32_t value;
    // Same lead-byte classes as valid_utf8, but every fault yields U+FFFD instead of failing.
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      out += static_cast<wchar_t>(REPLACEMENT);
      ++i;
      continue;
    }
    // A sequence cut off by the end of the text costs only its lead byte; the bytes after it are
    // read again as their own pieces.
    if (n - i < length) {
      out += static_cast<wchar_t>(REPLACEMENT);
      ++i;
      continue;
    }
    bool complete = true;
    for (std::size_t k = 1; k < length; ++k) {
      auto const next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        complete = false;
        break;
      }
      value = (value << 6) | (next & 0x3F);
    }
    // Only the lead byte is consumed, so a byte that broke the sequence is decoded next as a
    // possible start.
    if (!complete) {
      out += static_cast<wchar_t>(REPLACEMENT);
      ++i;
      continue;
    }
    // The smallest value each length may carry; 0xC0 0x80 decodes to 0, below 0x80, so both bytes
    // become one U+FFFD.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool const valid = value >= smallest[length] && is_scalar_value(value);
    out += static_cast<wchar_t>(valid ? value : REPLACEMENT);
    i += length;
  }
  return out;
}

std::optional<std::uint64_t> decimal_number(std::wstring_view text, std::uint64_t most) {
  std::wstring const digits = trimmed(text);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t const c : digits) {
    if (c < L'0' || c > L'9') return std::nullopt;
    auto const digit = static_cast<std::uint64_t>(c - L'0');
    // Keeps value*10+digit within `most` without overflow. With most 65535 and value 6553, digit 5
    // passes because (65530)/10 is 6553, while digit 6 fails because 65529/10 is 6552.
    if (digit > most || value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint16_t to_uint16_t(std::wstring const& text) {
  if (auto const value = decimal_number(text, 65535)) return static_cast<std::uint16_t>(*value);
  std::wstring const digits = trimmed(text);
  // Only digits, so the text failed for size alone, as "70000" does, not for its form.
  if (!digits.empty() && digits.find_first_not_of(L"0123456789") == std::wstring::npos)
    throw std::out_of_range("value outside 0..65535: " + wstring_to_string(text));
  throw std::invalid_argument("not a number: " + wstring_to_string(text));
}

std::wstring to_string(bool value) { return value ? L"true" : L"false"; }

std::wstring to_string(unsigned short value) { return std::to_wstring(value); }

std::wstring to_string(int value) { return std::to_wstring(value); }

std::string to_string(std::filesystem::file_time_type const& time) {
  std::time_t const seconds = file_time::to_time_t(time);
  std::tm broken{};
  // If the time cannot be broken down, the raw seconds count is returned as decimal text.
  if (!gmtime_r(&seconds, &broken)) return std::to_string(seconds);
  std::ostringstream out;
  // Day and month names must stay English whatever locale the process runs under.
  out.imbue(std::locale::classic());
  // For example "Monday, 03 June 2024 14:05"; the seconds are dropped.
  out << std::put_time(&broken, "%A, %d %B %Y %H:%M");
  return out.str();
}

std::string trimmed(std::string_view text) { return trimmed_view(text); }

std::wstring trimmed(std::wstring_view text) { return trimmed_view(text); }

std::string lowercase(std::string text) {
  // tolower under a Latin-1 locale would rewrite bytes of UTF-8 sequences.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::wstring lowercase(std::wstring text) {
  // Unlike the narrow overload, this depends on the current C locale, so non-ASCII letters may or
  // may not change.
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<std::wint_t>(c)));
  return text;
}

std::vector<std::string> split(std::string const& text, char separator) {
  std::vector<std::string> pieces;
  std::istringstream in(text);
  std::string piece;
  // Empty pieces are dropped, so "a,,b," gives {"a","b"}, and an empty or all-separator text gives
  // no pieces.
  while (std::getline(in, piece, separator))
    if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

std::string joined(std::vector<std::string> const& parts, std::string_view separator) {
  return joined_parts(parts, separator);
}

std::wstring joined(std::vector<std::wstring> const& parts, std::wstring_view separator) {
  return joined_parts(parts, separator);
}

std::string unquoted(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
    return std::string(text.substr(1, text.size() - 2));
  return std::string(text);
}

std::wstring with_trailing_char(std::wstring const& text, wchar_t c) {
  if (!text.empty() && text.back() == c) return text;
  return text + c;
}

std::string without_trailing_chars(std::string text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
  return text;
}

}  // namespace Utilities::util
