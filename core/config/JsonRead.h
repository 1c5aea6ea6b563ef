// Reading JSON text (UTF-8 bytes) into wide property trees through the JSON library's events.
// The trees are those Boost's read_json gives for the same text decoded by
// Utilities::util::string_to_wstring (malformed bytes as U+FFFD, \u escapes and surrogate pairs
// as code points, a leading byte-order mark skipped, every value a text, numbers as written),
// without a decoded copy of the whole text and without the global locale.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace KVO_Core::json_read {

// A syntax error: Boost's json_parser_error, which knows the line only, with the column too
// (characters from the line's start, counting from 1) and the library's words for what is wrong.
class SyntaxError : public boost::property_tree::json_parser::json_parser_error {
 public:
  SyntaxError(std::string const& what, unsigned long line, unsigned long column)
      : json_parser_error(what, "", line), column_(column) {}
  unsigned long column() const { return column_; }

 private:
  unsigned long column_;
};

// A member of an object (or array, with an empty key) whose value is still JSON text.
struct Member {
  std::wstring key;
  std::string_view value;  // points into the text given to members()
  // The value's own members, as members(value) gives them, for a member of the outermost value
  // that is an object or array, and for an array among those members; else none.
  std::vector<Member> entries;
};

// The tree of `text`, which must be one JSON value. Throws SyntaxError (its what() is
// "<unspecified file>(<line>): <what>") otherwise. A tree is copied and freed recursively:
// check the nesting first (check_json_depth).
boost::property_tree::wptree parse(std::string_view text);

// Checks all of `text` as parse does (throwing the same errors), without building its tree, and
// returns the members of the object or array it holds in their order; none for a plain value.
// Each member's value can be given to parse. One pass, however deep the entries go.
std::vector<Member> members(std::string_view text);

}  // namespace KVO_Core::json_read
