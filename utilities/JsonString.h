// JSON string literals of UTF-8 text, escaped by the JSON library, for documents written a
// member at a time (the configuration, web store bodies, device-link lines, command output).
#pragma once

#include <string>
#include <string_view>

namespace Utilities::json {

// Appends `utf8` between quotes to `out`: quote and backslash escaped, backspace, tab, line feed,
// form feed and carriage return as \b \t \n \f \r, every other byte below 0x20 as \u00XX
// (upper-case hex digits); every other byte, DEL and bytes that are no UTF-8 included, as it is.
void append_quoted(std::string& out, std::string_view utf8);
std::string quoted(std::string_view utf8);

// The literal in ASCII alone, for a protocol that carries it in a header: escaped as quoted()
// does, DEL and every code point above it as \uXXXX (a surrogate pair above U+FFFF, upper-case hex
// digits). Bytes that are no UTF-8 stand for U+FFFD, as util::string_to_wstring reads them.
std::string quoted_ascii(std::string_view utf8);

}  // namespace Utilities::json
