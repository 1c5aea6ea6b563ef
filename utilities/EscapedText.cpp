#include "utilities/EscapedText.h"

namespace Utilities {
namespace {

char const HEX_DIGITS[] = "0123456789ABCDEF";

// No control or escape letter has this value, so a unit that gets it is always copied unchanged.
constexpr unsigned OTHER = 0x10000;  // any unit that is neither a control nor ASCII

// C0 controls, DEL, and the C1 range U+0080..U+009F.
bool control(unsigned c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

// A backslash before one of these would read as an escape: it is doubled there, and only there.
bool after_backslash_reads_as_escape(unsigned c) {
  return control(c) || c == '\\' || c == 'n' || c == 'r' || c == 't' || c == 'x' || c == 'u';
}

// The code at `at` and its length in units: a C1 control is two bytes of UTF-8; every other
// byte from 0x80 up counts as OTHER.
std::size_t unit_at(std::string_view text, std::size_t at, unsigned& code) {
  auto const c = static_cast<unsigned char>(text[at]);
  if (c == 0xC2 && at + 1 < text.size()) {
    auto const next = static_cast<unsigned char>(text[at + 1]);
    if (next >= 0x80 && next <= 0x9F) {
      code = next;
      return 2;
    }
  }
  code = c < 0x80 ? c : OTHER;
  return 1;
}

std::size_t unit_at(std::wstring_view text, std::size_t at, unsigned& code) {
  auto const c = static_cast<unsigned long>(text[at]);
  // Wide units from 0xA0 upward are never controls, so only the lower ones keep their value.
  code = c < 0xA0 ? static_cast<unsigned>(c) : OTHER;
  return 1;
}

template <typename Char>
std::basic_string<Char> escaped(std::basic_string_view<Char> text) {
  std::basic_string<Char> out;
  out.reserve(text.size());
  auto const put = [&](char const* ascii) {
    for (; *ascii; ++ascii) out += static_cast<Char>(*ascii);
  };
  for (std::size_t i = 0; i < text.size();) {
    unsigned code = 0;
    std::size_t const length = unit_at(text, i, code);
    // At the end of the text there is no next unit, so a final backslash stays single.
    unsigned next = OTHER;
    if (i + length < text.size()) unit_at(text, i + length, next);
    // A backslash followed by 'n' becomes two backslashes and 'n', so it reads apart from an
    // escaped line feed; a backslash before a quote stays single.
    if (code == '\\')
      put(after_backslash_reads_as_escape(next) ? "\\\\" : "\\");
    else if (code == '\n')
      put("\\n");
    else if (code == '\r')
      put("\\r");
    else if (code == '\t')
      put("\\t");
    else if (control(code)) {
      put(code < 0x80 ? "\\x" : "\\u00");
      out += static_cast<Char>(HEX_DIGITS[code >> 4]);
      out += static_cast<Char>(HEX_DIGITS[code & 0xF]);
    } else {
      // The unit's own units are copied as they are, including bytes that are not valid UTF-8.
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// The value of the `digits` hex digits at `at`, or -1.
long hex_number(std::wstring_view text, std::size_t at, std::size_t digits) {
  // At its callers `at` never exceeds text.size(), so the subtraction does not wrap.
  if (text.size() - at < digits) return -1;
  long value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    int const d = hex_value(text[at + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

}  // namespace

std::string escaped_text(std::string_view text) { return escaped(text); }

std::wstring escaped_text(std::wstring_view text) { return escaped(text); }

std::wstring unescaped_text(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t const c = text[i];
    // A backslash as the last character has nothing to escape and is kept.
    if (c != L'\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    wchar_t const next = text[++i];
    long code = -1;
    if (next == L'x') code = hex_number(text, i + 1, 2);
    if (next == L'u' && text.substr(i + 1, 2) == L"00") code = hex_number(text, i + 3, 2);
    if (code >= 0) {
      out += static_cast<wchar_t>(code);
      // The loop's own ++i then steps past the last hex digit: in "\x1B" i moves from 'x' to 'B'
      // and then beyond it.
      i += next == L'x' ? 2 : 4;
      continue;
    }
    if (next == L'n' || next == L'r' || next == L't') {
      out += next == L'n' ? L'\n' : next == L'r' ? L'\r' : L'\t';
      continue;
    }
    // A doubled backslash yields one backslash, and a backslash before any other character, such
    // as "\q", is kept with it.
    if (next != L'\\') out += L'\\';
    out += next;
  }
  return out;
}

}  // namespace Utilities
