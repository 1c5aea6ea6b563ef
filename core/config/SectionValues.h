// Reading single values of a configuration section (a wide property tree whose values are all
// texts). Keys are looked up as plain names, never as dotted paths.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace KVO_Core::section_values {

// The text of `key`, none when the key is missing. A value that is an object or a list with
// members throws std::runtime_error: it is no text, and reading it as "" would lose it silently.
std::optional<std::wstring> text(boost::property_tree::wptree const& section,
                                 std::wstring const& key);

// The text of `key`; a missing key throws std::runtime_error naming it.
std::wstring required_text(boost::property_tree::wptree const& section, std::wstring const& key);

// The text of `key`, or `fallback` when it is missing.
std::wstring text_or(boost::property_tree::wptree const& section, std::wstring const& key,
                     std::wstring const& fallback);

// The text of `key`, or `fallback` when it is missing; the key is then added to `missing`.
std::wstring text_or_noted(boost::property_tree::wptree const& section, std::wstring const& key,
                           std::wstring const& fallback, std::vector<std::wstring>& missing);

// One Info line saying that the keys of `where` in `missing` took their defaults; none when no
// key is missing.
void log_defaulted(std::wstring const& where, std::vector<std::wstring> const& missing);

// Adds the text of `error` to `refused`.
void note_refused(std::vector<std::wstring>& refused, std::exception const& error);

// What `read` gives for one value of a section. Where it throws, the error's text is added to
// `refused` and `fallback` is given: a bad value costs its own key only. Without `refused` the
// error goes on to the caller.
template <typename T, typename Read>
T value_or(std::vector<std::wstring>* refused, T fallback, Read const& read) {
  if (!refused) return read();
  try {
    return read();
  } catch (std::exception const& error) {
    note_refused(*refused, error);
    return fallback;
  }
}

// True only for the exact text "true".
bool is_true(std::wstring const& value);

// A flag as the writer writes it: true for "true", false for "false"; any other text throws
// std::runtime_error naming the key and the value ("config_flag_not_boolean").
bool flag(std::wstring const& value, std::wstring const& key);

// A number as the writer writes it: decimal digits (blanks around them allowed) from `least` to
// `most` (Utilities::util::decimal_number); any other text throws std::runtime_error naming the
// key, the value and the range ("config_number_invalid").
std::uint64_t number(std::wstring const& value, std::wstring const& key, std::uint64_t least,
                     std::uint64_t most);
// number from 0 to 65535, and from 0 to 2^32 - 1.
std::uint16_t to_uint16(std::wstring const& value, std::wstring const& key);
std::uint32_t to_uint32(std::wstring const& value, std::wstring const& key);

// Appends key = value as a new member at the end of `section`, keeping repeated keys.
void append(boost::property_tree::wptree& section, std::wstring const& key,
            std::wstring const& value);

}  // namespace KVO_Core::section_values
