// Control characters made visible, so that a name or a message read from elsewhere stays on the
// one line of a log entry or status field it is written to and cannot write lines of its own.
//
// The form: line feed, carriage return and tab become "\n", "\r" and "\t"; every other C0
// control and DEL becomes "\xHH" (two upper-case hex digits); a C1 control (U+0080..U+009F)
// becomes "\u00HH". A backslash is doubled only where it would otherwise read as the start of
// one of these: before a control character, another backslash, or one of "n", "r", "t", "x",
// "u". So a name holding the two characters "\n" reads apart from one holding a line feed, and
// a text such as "say \"hi\"" stays as it is. Everything else passes unchanged, bytes that are
// no UTF-8 included: unescaped_text(escaped_text(t)) == t for every text.
#pragma once

#include <string>
#include <string_view>

namespace Utilities {

// UTF-8 text (a C1 control is its two-byte sequence).
std::string escaped_text(std::string_view text);
std::wstring escaped_text(std::wstring_view text);

// Undoes escaped_text. A backslash before any other character, or at the end, stands for itself.
// Older status files doubled every backslash; they read the same.
std::wstring unescaped_text(std::wstring_view text);

}  // namespace Utilities
