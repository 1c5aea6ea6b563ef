// The configuration's own JSON reading and piecewise writing against Boost's reader and the
// whole-tree writer: same trees, errors on the same lines, same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "core/config/JsonRead.h"
#include "utilities/Json.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace {

using boost::property_tree::wptree;
using Utilities::util::string_to_wstring;
using Utilities::util::wstring_to_string;

// The tree Boost reads from the decoded text, or the line of its error. The words differ: ours
// are the JSON library's.
struct Outcome {
  wptree tree;
  bool refused = false;
  unsigned long line = 0;
};

Outcome boost_read(std::string const& text) {
  Outcome result;
  std::wistringstream in(string_to_wstring(text));
  try {
    boost::property_tree::read_json(in, result.tree);
  } catch (boost::property_tree::json_parser_error const& error) {
    result.refused = true;
    result.line = error.line();
  }
  return result;
}

Outcome own_read(std::string const& text) {
  Outcome result;
  try {
    result.tree = KVO_Core::json_read::parse(text);
  } catch (KVO_Core::json_read::SyntaxError const& error) {
    result.refused = true;
    result.line = error.line();
    EXPECT_NE(error.message(), "") << text;
    EXPECT_GE(error.column(), 1u) << text;
  }
  return result;
}

TEST(ConfigJsonRead, SameTreesAndErrorsAsBoostOnTheDecodedText) {
  std::vector<std::string> const texts{
      // Accepted.
      R"({"a": "1", "a": "2", "b": {"c": [1, -0.5e+10, 0, 2E-3, true, false, null, [], {}]}})",
      "\xEF\xBB\xBF  {\"k\": \"v\"}",
      R"({"esc": "\" \\ \/ \b \f \n \r \t \u00e9 \u20AC \ud83d\ude00 \u0000 \uFFFF x"})",
      "{\"na\xC3\xAFve\": \"Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80 \x7F\"}",
      "{\"a\": \"x\xFF\xFE\xC3\", \"b\xE2\x82\": \"\xF0\x9F\", \"\xC0\xAF\xED\xA0\x80\": \"\"}",
      "[\"\xC3\"]",
      "\"text\"",
      " \t\r\n 42 \n",
      "[]",
      "{}",
      "  [ \"a\" , [ ] , { \"x\" : { } } ]  ",
      // Numbers keep their text, a minus zero and numbers past 64 bits included.
      "[-0,0,-12,1E+2,18446744073709551615,18446744073709551616,-9223372036854775809]",
      "{\"n\":-0,\"m\": 7 ,\"s\":\"x\",\"t\":true}",
      // Refused, each on Boost's line.
      "",
      "\xEF\xBB",
      "\xEF\xBB\xBF",
      "{",
      "{\"a\" 1}",
      "{\n\"a\": \"1\",\n\"b\": tru\n}",
      "{\"a\": }",
      "[1,]",
      "{\"a\": \"x\ny\"}",
      "{1: 2}",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\udc00\"",
      "\"\\ud800\"",
      "\"\\ud800x\"",
      "\"\\ud800\\n\"",
      "\"\\ud800\\u0041\"",
      "-",
      "-x",
      "1.",
      "1e",
      "1e+",
      "01",
      "{} x",
      "nul",
      "fals",
      "\"unterminated",
      "{\"a\": \"b\"}\xEF\xBB\xBF",
      "{\"a\": \xC3\xA4}",
      "[\n\n\"a\"\n\n\"b\"]",
      // A NUL byte is a byte of the text, not its end.
      std::string("{} \0 x", 6),
      std::string("[\"a\0b\"]", 7),
      std::string("[1\0]", 4),
  };
  for (auto const& text : texts) {
    Outcome expected = boost_read(text);
    Outcome own = own_read(text);
    EXPECT_EQ(own.refused, expected.refused) << text;
    EXPECT_EQ(own.line, expected.line) << text;
    EXPECT_EQ(own.tree, expected.tree) << text;

    // The members' texts parse to Boost's children, and a refused text is refused alike.
    try {
      auto members = KVO_Core::json_read::members(text);
      EXPECT_FALSE(expected.refused) << text;
      ASSERT_EQ(members.size(), expected.tree.size()) << text;
      auto child = expected.tree.begin();
      for (auto const& member : members) {
        EXPECT_EQ(member.key, child->first) << text;
        EXPECT_EQ(KVO_Core::json_read::parse(member.value), child->second) << text;
        // A container's members come along, as members() of its text gives them.
        auto const inner = KVO_Core::json_read::members(member.value);
        ASSERT_EQ(member.entries.size(), inner.size()) << text;
        for (std::size_t i = 0; i < inner.size(); ++i) {
          EXPECT_EQ(member.entries[i].key, inner[i].key) << text;
          EXPECT_EQ(member.entries[i].value, inner[i].value) << text;
          EXPECT_EQ(member.entries[i].entries.size(),
                    inner[i].value.starts_with('[') ? inner[i].entries.size() : 0u)
              << text;
        }
        ++child;
      }
    } catch (KVO_Core::json_read::SyntaxError const& error) {
      EXPECT_TRUE(expected.refused) << text;
      EXPECT_EQ(error.line(), expected.line) << text;
    }
  }
}

TEST(ConfigJsonRead, ErrorsNameLineAndColumnInCharactersAndNoTextOfTheFile) {
  struct Case {
    std::string text;
    unsigned long line, column;
    std::string what;  // the key of its words
  };
  std::vector<Case> const cases{
      {"{\"a\": }", 1, 7, "json_expected_value"},
      {"{\n  \"b\": tru\n}", 2, 11, "json_expected_value"},
      {"{\"a\": 1,, \"b\": 2}", 1, 9, "json_expected_key"},
      {"{\"a\" 1}", 1, 6, "json_expected_colon"},
      {"{\"a\": 1 \"b\"}", 1, 9, "json_expected_brace_or_comma"},
      {"[1 2]", 1, 4, "json_expected_bracket_or_comma"},
      {"{} {}", 1, 4, "json_garbage_after_data"},
      {"\n\"x\\q\"", 2, 3, "json_invalid_escape"},
      {"[\"\\ud800\\u0041\"]", 1, 3, "json_expected_low_surrogate"},
      {"[\"a\", \"\\udc00\"]", 1, 8, "json_stray_low_surrogate"},
      {"[1.]", 1, 4, "json_fraction_digit"},
      {"\"\xEF\xBB\xBF", 1, 3, "json_unterminated_string"},
      // Characters, not bytes, before the place; a byte that is no UTF-8 counts as one.
      {"{\"\xC3\xA4\xE2\x82\xAC\": x}", 1, 8, "json_expected_value"},
      {"{\"\xFF\xFE\": \"\xC3\", \"k\" 1}", 1, 17, "json_expected_colon"},
      {"[1,", 1, 4, "json_expected_value"},
      // The text of a value may be a password: the message shows none of it.
      {"{\"password\": \"hunter2\n\"}", 1, 22, "json_invalid_code_sequence"},
  };
  for (auto const& c : cases) {
    try {
      KVO_Core::json_read::members(c.text);
      ADD_FAILURE() << c.text;
    } catch (KVO_Core::json_read::SyntaxError const& error) {
      EXPECT_EQ(error.line(), c.line) << c.text;
      EXPECT_EQ(error.column(), c.column) << c.text;
      EXPECT_EQ(error.message(), Utilities::translation::translate_utf8(c.what.c_str())) << c.text;
      EXPECT_EQ(error.message().find("hunter2"), std::string::npos) << error.message();
      EXPECT_EQ(error.message().find("json.exception"), std::string::npos) << error.message();
    }
  }
}

// A value's text is a view into the whole text: what follows it there is no part of it.
TEST(ConfigJsonRead, AValueEndsWhereItsViewEnds) {
  std::string const text = "[123, \"ab\"]";
  std::string_view const view(text);
  EXPECT_EQ(KVO_Core::json_read::parse(view.substr(1, 2)).data(), L"12");
  EXPECT_THROW(KVO_Core::json_read::parse(view.substr(6, 3)), KVO_Core::json_read::SyntaxError);
  EXPECT_THROW(KVO_Core::json_read::members(view.substr(0, 4)), KVO_Core::json_read::SyntaxError);
}

wptree leaf(std::wstring const& data) { return wptree(data); }

wptree object(std::vector<std::pair<std::wstring, wptree>> const& members) {
  wptree node;
  for (auto const& member : members) node.push_back(member);
  return node;
}

// Writes each member of `root` with add(), or, for a member named in `piecewise`, through
// add_node() one member at a time, and expects the bytes of the whole-tree writer.
void expect_same_bytes(wptree const& root, std::vector<std::wstring> const& piecewise = {}) {
  std::string text;
  Utilities::json::NodeWriter writer(text);
  for (auto const& [key, value] : root) {
    if (std::find(piecewise.begin(), piecewise.end(), key) == piecewise.end()) {
      writer.add(key, value);
      continue;
    }
    bool array = true;
    for (auto const& member : value) array = array && member.first.empty();
    auto node = writer.add_node(key, array);
    for (auto const& [member_key, member] : value) node.add(member_key, member);
    node.close();
  }
  writer.close();
  EXPECT_EQ(text, wstring_to_string(Utilities::json::to_text(root)));
}

TEST(ConfigJsonWrite, PiecewiseWritingGivesTheWholeTreesBytes) {
  wptree entry = object({{L"name", leaf(L"caf\u00E9 \U0001F600 \"q\" \\ /\t\x01")},
                         {L"exclusions", object({{L"", leaf(L"*.tmp")}, {L"", leaf(L"~*")}})},
                         {L"none", wptree()},
                         {L"odd", leaf(std::wstring(1, static_cast<wchar_t>(0xD800)))}});
  wptree section = object({{L"Syncitem", entry}, {L"", entry}, {L"Syncitem", entry}});
  wptree root = object({{L"Settings", object({{L"Language", leaf(L"de")}})},
                        {L"SshAccounts", wptree()},
                        {L"Devices", object({{L"", entry}, {L"", entry}})},
                        {L"Syncitems", section}});
  expect_same_bytes(wptree());
  expect_same_bytes(root);
  expect_same_bytes(root, {L"SshAccounts", L"Devices", L"Syncitems"});

  // Data beside members is refused before anything of the member is written.
  wptree bad = object({{L"x", leaf(L"1")}});
  bad.data() = L"data";
  std::string text;
  Utilities::json::NodeWriter writer(text);
  writer.add(L"ok", leaf(L"1"));
  std::string const before = text;
  EXPECT_THROW(writer.add(L"bad", object({{L"inner", bad}})), std::invalid_argument);
  EXPECT_EQ(text, before);
}

}  // namespace
