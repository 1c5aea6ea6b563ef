#include "utilities/JsonString.h"

#include <stdexcept>

#include <rapidjson/encodings.h>
#include <rapidjson/writer.h>

#include "utilities/Util.h"

namespace Utilities::json {
namespace {

// Lets the writer append to a string of ours, without a buffer of its own to copy from.
struct AppendTo {
  using Ch = char;
  std::string& out;
  void Put(char c) { out += c; }
  void Flush() {}
  // Found by argument lookup: the library's transcoder to ASCII is read before its own overload.
  friend void PutUnsafe(AppendTo& to, char c) { to.Put(c); }
};

template <typename Target>
void write_literal(std::string& out, std::string_view utf8) {
  AppendTo sink{out};
  rapidjson::Writer<AppendTo, rapidjson::UTF8<>, Target> writer(sink);
  // Only a target in ASCII decodes the text, and that text has been made valid first.
  if (!writer.String(utf8.data(), static_cast<rapidjson::SizeType>(utf8.size())))
    throw std::logic_error("JSON writer refused a text of valid UTF-8");
}

}  // namespace

void append_quoted(std::string& out, std::string_view utf8) {
  write_literal<rapidjson::UTF8<>>(out, utf8);
}

std::string quoted(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_quoted(out, utf8);
  return out;
}

std::string quoted_ascii(std::string_view utf8) {
  std::string text(utf8);
  if (!util::valid_utf8(text)) text = util::wstring_to_string(util::string_to_wstring(text));
  std::string out;
  write_literal<rapidjson::ASCII<>>(out, text);
  // The library writes DEL as it is, which no header value may carry.
  for (std::size_t at = out.find('\x7F'); at != std::string::npos; at = out.find('\x7F', at))
    out.replace(at, 1, "\\u007F");
  return out;
}

}  // namespace Utilities::json
