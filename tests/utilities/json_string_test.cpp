#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "utilities/JsonString.h"
#include "utilities/Util.h"

// Named in full: std::quoted would be found for a std::string argument.
namespace json = Utilities::json;

namespace {

// What a JSON reader makes of a literal: the peers only ever see it that way.
std::wstring read_back(std::string const& literal) {
  std::wistringstream in(L"{\"v\": " + Utilities::util::string_to_wstring(literal) + L"}");
  boost::property_tree::wptree tree;
  boost::property_tree::read_json(in, tree);
  return tree.get<std::wstring>(L"v");
}

TEST(JsonString, QuotedEscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string text, want;
  } const cases[] = {
      {"", "\"\""},
      {"a/b \xC3\xA4", "\"a/b \xC3\xA4\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001F\x7F\""},
      {"\xFF\x80", "\"\xFF\x80\""},  // bytes that are no UTF-8 pass as they are
  };
  for (auto const& c : cases) EXPECT_EQ(json::quoted(c.text), c.want) << c.text;
  std::string out = "[";
  json::append_quoted(out, "x\ny");
  EXPECT_EQ(out, "[\"x\\ny\"");
}

TEST(JsonString, QuotedAsciiIsPlainAsciiAndReadsBackAsTheText) {
  struct Case {
    std::string text, want;
  } const cases[] = {
      {"plain #%.txt", "\"plain #%.txt\""},
      {"caf\xC3\xA9", "\"caf\\u00E9\""},
      {"\xF0\x9F\x98\x80", "\"\\uD83D\\uDE00\""},
      {"\t\x7F\"", "\"\\t\\u007F\\\"\""},
      {"a\x7F\x7Fz", "\"a\\u007F\\u007Fz\""},
      {"\xC3", "\"\\uFFFD\""},
      {"a\x80z", "\"a\\uFFFDz\""},
  };
  for (auto const& c : cases) {
    std::string const got = json::quoted_ascii(c.text);
    EXPECT_EQ(got, c.want) << c.text;
    for (char ch : got) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << got;
    EXPECT_EQ(read_back(got), Utilities::util::string_to_wstring(c.text)) << got;
  }
}

}  // namespace
