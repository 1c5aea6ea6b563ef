/*
 * Turns a wide property tree into indented JSON, either at once through to_text or member by
 * member through NodeWriter, and both paths share write, put_quoted and indent so that their bytes
 * agree. Each checks representability before appending anything. Text is built as UTF-8 and
 * widened only at the end of to_text.
 */
#include "utilities/Json.h"

#include <algorithm>
#include <stdexcept>

#include "utilities/JsonString.h"
#include "utilities/Util.h"

namespace Utilities::json {

namespace {

using Tree = boost::property_tree::wptree;

// Data is allowed only on a leaf below the root: the root is always written as an object, and a
// node with children is written from its children, so data in either place would be lost.
bool representable(Tree const& node, bool is_root) {
  if (!node.data().empty() && (is_root || !node.empty())) return false;
  for (auto const& child : node)
    if (!representable(child.second, false)) return false;
  return true;
}

void check_representable(Tree const& node, bool is_root) {
  if (!representable(node, is_root))
    throw std::invalid_argument("ptree contains data that cannot be represented in JSON format");
}

void indent(std::string& out, int depth) { out.append(static_cast<std::size_t>(depth) * 4, ' '); }

// Printable ASCII but the quote and the backslash: nothing to escape.
bool plain(wchar_t c) { return c >= 0x20 && c < 0x80 && c != L'"' && c != L'\\'; }

// Example: L"ab" passes plain and is copied byte by byte as "ab" between quotes; L"é" fails plain
// and is converted to UTF-8 and escaped by the library.
void put_quoted(std::string& out, std::wstring const& text) {
  // Most texts need no escape and no transcoding.
  if (std::all_of(text.begin(), text.end(), plain)) {
    out += '"';
    for (wchar_t c : text) out += static_cast<char>(c);
    out += '"';
    return;
  }
  append_quoted(out, util::wstring_to_string(text));
}

bool all_keys_empty(Tree const& node) {
  for (auto const& child : node)
    if (!child.first.empty()) return false;
  return true;
}

// A childless node below the root is a leaf and is written as its quoted data, so an empty subtree
// becomes "". The root is never a leaf, so an empty tree becomes "{\n}".
void write(std::string& out, Tree const& node, int depth) {
  if (depth > 0 && node.empty()) {
    put_quoted(out, node.data());
    return;
  }
  bool const array = depth > 0 && all_keys_empty(node);
  out += array ? "[\n" : "{\n";
  std::size_t remaining = node.size();
  for (auto const& [key, child] : node) {
    indent(out, depth + 1);
    if (!array) {
      put_quoted(out, key);
      out += ": ";
    }
    write(out, child, depth + 1);
    // remaining counts down so that only the last member goes without a comma; with three members
    // it reads 2, 1, 0 after each one.
    out += --remaining > 0 ? ",\n" : "\n";
  }
  indent(out, depth);
  out += array ? "]" : "}";
}

}  // namespace

std::wstring to_text(Tree const& tree) {
  check_representable(tree, true);
  std::string out;
  write(out, tree, 0);
  out += '\n';
  return util::string_to_wstring(out);
}

NodeWriter::NodeWriter(std::string& out) : NodeWriter(out, 0, false) {}

NodeWriter::NodeWriter(std::string& out, int depth, bool array)
    : out_(out), depth_(depth), array_(array) {}

void NodeWriter::start_member(std::wstring const& key) {
  // The first member opens the bracket and each later one ends the previous member with a comma,
  // so this matches write's layout without knowing the member count in advance.
  out_ += count_++ == 0 ? (array_ ? "[\n" : "{\n") : ",\n";
  indent(out_, depth_ + 1);
  if (!array_) {
    put_quoted(out_, key);
    out_ += ": ";
  }
}

void NodeWriter::add(std::wstring const& key, Tree const& value) {
  check_representable(value, false);
  start_member(key);
  write(out_, value, depth_ + 1);
}

NodeWriter NodeWriter::add_node(std::wstring const& key, bool array) {
  start_member(key);
  return NodeWriter(out_, depth_ + 1, array);
}

// Without members nothing was opened: a nested node becomes "", as write renders an empty node,
// and the root becomes an empty object.
void NodeWriter::close() {
  if (count_ == 0) {
    out_ += depth_ > 0 ? "\"\"" : "{\n}\n";
    return;
  }
  out_ += "\n";
  indent(out_, depth_);
  out_ += array_ ? "]" : "}";
  if (depth_ == 0) out_ += "\n";
}

}  // namespace Utilities::json
