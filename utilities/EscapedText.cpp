#include "utilities/EscapedText.h"

namespace Utilities {
namespace {

char const HEX_DIGITS[] = "0123456789ABCDEF";

// Appends the escape of code unit `c` (a code point below 0xA0) or returns false when it passes
// as it is.
template <typename Text>
bool append_escape(Text& out, unsigned c) {
  using Char = typename Text::value_type;
  auto const put = [&](char const* ascii) {
    for (; *ascii; ++ascii) out += static_cast<Char>(*ascii);
  };
  switch (c) {
    case '\\':
      put("\\\\");
      return true;
    case '\n':
      put("\\n");
      return true;
    case '\r':
      put("\\r");
      return true;
    case '\t':
      put("\\t");
      return true;
    default:
      break;
  }
  if (c >= 0x20 && c != 0x7F && (c < 0x80 || c > 0x9F)) return false;
  put(c < 0x80 ? "\\x" : "\\u00");
  out += static_cast<Char>(HEX_DIGITS[c >> 4]);
  out += static_cast<Char>(HEX_DIGITS[c & 0xF]);
  return true;
}

int hex_value(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// The value of the `digits` hex digits at `at`, or -1.
long hex_number(std::wstring_view text, std::size_t at, std::size_t digits) {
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

std::string escaped_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const c = static_cast<unsigned char>(text[i]);
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto const next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        append_escape(out, next);
        ++i;
        continue;
      }
    }
    if (c >= 0x80 || !append_escape(out, c)) out += text[i];
  }
  return out;
}

std::wstring escaped_text(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text) {
    auto const code = static_cast<unsigned long>(c);
    if (code >= 0xA0 || !append_escape(out, static_cast<unsigned>(code))) out += c;
  }
  return out;
}

std::wstring unescaped_text(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    wchar_t const c = text[i];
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
      i += next == L'x' ? 2 : 4;
      continue;
    }
    out += next == L'n' ? L'\n' : next == L'r' ? L'\r' : next == L't' ? L'\t' : next;
  }
  return out;
}

}  // namespace Utilities
