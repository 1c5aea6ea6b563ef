/*
 * Tests to_text, which writes a wptree as JSON text. Each level is indented four more spaces,
 * every value is written as a string, and the text ends in a line feed. A child whose members all
 * have empty keys becomes an array; the root stays an object even then. Repeated keys are written
 * in their order. Only what JSON demands is escaped, with upper-case hex. A node holding data
 * beside children makes it throw invalid_argument. The last test reads the output back with
 * Boost's parser and compares the trees.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "utilities/Json.h"
#include "utilities/Util.h"

using boost::property_tree::wptree;
using Utilities::json::to_text;

namespace {

// Builds a tree that carries only data and no children, which to_text writes as a quoted string.
wptree leaf(std::wstring const& data) { return wptree(data); }

TEST(JsonWriter, OneMember) {
  wptree root;
  root.push_back({L"a", leaf(L"1")});
  EXPECT_EQ(to_text(root), L"{\n    \"a\": \"1\"\n}\n");
}

// An empty root still gets its braces on separate lines rather than "{}".
TEST(JsonWriter, EmptyRoot) { EXPECT_EQ(to_text(wptree()), L"{\n}\n"); }

TEST(JsonWriter, NestedObjectsArraysAndRepeatedKeys) {
  wptree root;
  wptree settings;
  settings.push_back({L"Language", leaf(L"de")});
  settings.push_back({L"Empty", leaf(L"")});
  root.push_back({L"Settings", settings});
  wptree list;
  // Both children of List have empty keys, so List is written as an array of its values.
  list.push_back({L"", leaf(L"x")});
  list.push_back({L"", leaf(L"y")});
  root.push_back({L"List", list});
  wptree mixed;
  // One empty key beside a named one keeps Mixed an object, with the empty key written as "".
  mixed.push_back({L"", leaf(L"u")});
  mixed.push_back({L"k", leaf(L"v")});
  root.push_back({L"Mixed", mixed});
  wptree items;
  wptree item;
  item.push_back({L"name", leaf(L"one")});
  // An array element that is itself a tree is written as an object one level deeper.
  items.push_back({L"", item});
  root.push_back({L"Items", items});
  root.push_back({L"dup", leaf(L"1")});
  root.push_back({L"dup", leaf(L"2")});
  std::wstring const expected =
      L"{\n"
      L"    \"Settings\": {\n"
      L"        \"Language\": \"de\",\n"
      L"        \"Empty\": \"\"\n"
      L"    },\n"
      L"    \"List\": [\n"
      L"        \"x\",\n"
      L"        \"y\"\n"
      L"    ],\n"
      L"    \"Mixed\": {\n"
      L"        \"\": \"u\",\n"
      L"        \"k\": \"v\"\n"
      L"    },\n"
      L"    \"Items\": [\n"
      L"        {\n"
      L"            \"name\": \"one\"\n"
      L"        }\n"
      L"    ],\n"
      L"    \"dup\": \"1\",\n"
      L"    \"dup\": \"2\"\n"
      L"}\n";
  // Members are separated by commas, with none after the last member of each object or array.
  EXPECT_EQ(to_text(root), expected);
}

TEST(JsonWriter, RootWithEmptyKeysIsStillAnObject) {
  wptree root;
  root.push_back({L"", leaf(L"a")});
  root.push_back({L"", leaf(L"b")});
  // Empty keys at the root do not make an array: the root is written as an object with "" keys.
  EXPECT_EQ(to_text(root), L"{\n    \"\": \"a\",\n    \"\": \"b\"\n}\n");
}

TEST(JsonWriter, MinimalEscaping) {
  wptree root;
  root.push_back({L"k\tey", leaf(L"\u00E4/b")});
  // The NUL is appended on its own because the wide-string constructor stops at the first NUL in a
  // literal.
  root.push_back({L"c", leaf(std::wstring(L"\b\f\n\r\"\\\x1F\x01\x7F\u2028\U0001F600") + L'\0')});
  EXPECT_EQ(to_text(root),
            L"{\n    \"k\\tey\": \"\u00E4/b\",\n"
            L"    \"c\": \"\\b\\f\\n\\r\\\"\\\\\\u001F\\u0001\x7F\u2028\U0001F600\\u0000\"\n}\n");
}

TEST(JsonWriter, EscapesAreUpperCaseButTextThatLooksLikeOneStays) {
  wptree root;
  root.push_back({L"\x1A", leaf(L"\\u001a \\\x1B \\\\u00ff")});
  EXPECT_EQ(to_text(root), L"{\n    \"\\u001A\": \"\\\\u001a \\\\\\u001B \\\\\\\\u00ff\"\n}\n");
}

TEST(JsonWriter, RefusesDataBesideChildrenBeforeWriting) {
  wptree with_root_data(L"data");
  wptree deep;
  wptree middle(L"data");
  middle.push_back({L"x", leaf(L"1")});
  wptree upper;
  upper.push_back({L"m", middle});
  deep.push_back({L"ok", leaf(L"1")});
  deep.push_back({L"u", upper});
  // The first tree has data on its root. The second has it two levels down, on m under u, after a
  // valid sibling. Both must throw.
  for (wptree const* tree : {&with_root_data, &deep}) {
    try {
      to_text(*tree);
      // This is reached only if to_text returned without throwing.
      ADD_FAILURE() << "no exception";
    } catch (std::invalid_argument const& e) {
      EXPECT_STREQ(e.what(), "ptree contains data that cannot be represented in JSON format");
    }
  }
}

TEST(JsonWriter, BoostReadsBackWhatWasWritten) {
  wptree root;
  wptree settings;
  settings.push_back({L"Text", leaf(L"\u00E4 \"q\" \\ /\t\x1F\U0001F600")});
  root.push_back({L"Settings", settings});
  wptree list;
  list.push_back({L"", leaf(L"x")});
  root.push_back({L"List", list});
  std::wistringstream in(to_text(root));
  wptree back;
  boost::property_tree::read_json(in, back);
  // The comparison covers the data and the children, in order, so it holds only if every escape
  // and each array read back as written.
  EXPECT_EQ(back, root);
}

}  // namespace
