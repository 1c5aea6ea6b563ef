#include "core/config/JsonRead.h"

#include <algorithm>
#include <cstring>
#include <memory>

// The library's vector code reads the text in aligned blocks of 16 bytes (Buffer pads it).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
#include <rapidjson/reader.h>

#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core::json_read {
namespace {

using Tree = boost::property_tree::wptree;
using rapidjson::SizeType;

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The text copied with a NUL byte after it, which the library takes for the end, and in which it
// decodes each string in place. A NUL byte within the text ends the reading too (run() refuses
// it). The library reads the stream through copies of it: where a value ends is known from the
// value, and only after the value's event.
class Buffer {
 public:
  explicit Buffer(std::string_view text) : stream_(nullptr) {
    if (text.size() + PADDING > LOCAL) {
      heap_ = std::make_unique_for_overwrite<char[]>(text.size() + PADDING);
      bytes_ = heap_.get();
    }
    std::memcpy(bytes_, text.data(), text.size());
    std::memset(bytes_ + text.size(), 0, PADDING);
    stream_ = rapidjson::InsituStringStream(bytes_);
    if (text.starts_with("\xEF\xBB\xBF")) stream_.src_ += 3;
  }
  Buffer(Buffer const&) = delete;
  Buffer& operator=(Buffer const&) = delete;

  rapidjson::InsituStringStream& stream() { return stream_; }
  std::size_t position() const { return static_cast<std::size_t>(stream_.src_ - bytes_); }
  // Where the string decoded at `decoded`, or the number at `text`, starts in the text.
  std::size_t string_start(char const* decoded) const { return offset_of(decoded); }
  std::size_t number_start(char const* text, SizeType) const { return offset_of(text); }

 private:
  std::size_t offset_of(char const* at) const { return static_cast<std::size_t>(at - bytes_); }

  static constexpr std::size_t PADDING = 16;
  // A list entry is read on its own, thousands of times a file: on the stack it costs no
  // allocation.
  static constexpr std::size_t LOCAL = 8192;
  alignas(16) char local_[LOCAL];
  std::unique_ptr<char[]> heap_;
  char* bytes_ = local_;
  rapidjson::InsituStringStream stream_;
};

// The text read where it is, for a whole file: a copy of megabytes costs more in fresh pages
// than the vector code saves. Each string is decoded into a scratch area whose pages are touched
// only as far as the longest string goes. The library reads this stream itself, not copies of
// it: where a value ends is where the reading stands at its event.
class Source {
 public:
  using Ch = char;

  explicit Source(std::string_view text)
      : begin_(text.data()),
        at_(begin_),
        end_(begin_ + text.size()),
        scratch_(std::make_unique_for_overwrite<char[]>(text.size() + 1)) {
    if (text.starts_with("\xEF\xBB\xBF")) at_ += 3;
  }

  Ch Peek() const { return at_ != end_ ? *at_ : '\0'; }
  Ch Take() { return at_ != end_ ? *at_++ : '\0'; }
  std::size_t Tell() const { return static_cast<std::size_t>(at_ - begin_); }
  Ch* PutBegin() {
    string_from_ = at_;
    return dst_ = scratch_.get();
  }
  void Put(Ch c) { *dst_++ = c; }
  void Flush() {}
  std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst_ - begin); }

  Source& stream() { return *this; }
  std::size_t position() const { return Tell(); }
  std::size_t string_start(char const*) const {
    return static_cast<std::size_t>(string_from_ - begin_);
  }
  std::size_t number_start(char const*, SizeType length) const { return Tell() - length; }

 private:
  char const* begin_;
  char const* at_;
  char const* end_;
  std::unique_ptr<char[]> scratch_;
  char const* string_from_ = nullptr;
  Ch* dst_ = nullptr;
};

// The library takes a \u escape of a low surrogate without its high one. Such an escape (and
// only it, or bytes written as they are) gives the bytes ED B0..ED BF, so the string's text
// `raw` is looked at only then. Returns the escape's offset in `raw`.
std::size_t stray_low_surrogate(std::string_view raw, char const* decoded, SizeType length) {
  bool suspect = false;
  for (SizeType i = 0; i + 1 < length && !suspect; ++i)
    suspect = decoded[i] == '\xED' && (static_cast<unsigned char>(decoded[i + 1]) & 0xF0) == 0xB0;
  if (!suspect) return std::string_view::npos;
  // The library has checked every escape.
  for (std::size_t at = 0; at + 1 < raw.size(); ++at) {
    if (raw[at] != '\\') continue;
    if (raw[at + 1] != 'u') {
      ++at;
      continue;
    }
    unsigned const code =
        static_cast<unsigned>(std::stoul(std::string(raw.substr(at + 2, 4)), nullptr, 16));
    if ((code & 0xFC00) == 0xDC00) return at;
    at += (code & 0xFC00) == 0xD800 ? 11 : 5;  // a high surrogate comes with its low one
  }
  return std::string_view::npos;
}

// The keys of our words for the library's errors. The escape error is also the one for a control
// character.
char const* describe(rapidjson::ParseErrorCode code, char at) {
  switch (code) {
    case rapidjson::kParseErrorDocumentEmpty:
    case rapidjson::kParseErrorValueInvalid:
      return "json_expected_value";
    case rapidjson::kParseErrorDocumentRootNotSingular:
      return "json_garbage_after_data";
    case rapidjson::kParseErrorObjectMissName:
      return "json_expected_key";
    case rapidjson::kParseErrorObjectMissColon:
      return "json_expected_colon";
    case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
      return "json_expected_brace_or_comma";
    case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
      return "json_expected_bracket_or_comma";
    case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
      return "json_invalid_escape";
    case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
      return "json_expected_low_surrogate";
    case rapidjson::kParseErrorStringEscapeInvalid:
      return at == '\\' ? "json_invalid_escape" : "json_invalid_code_sequence";
    case rapidjson::kParseErrorStringMissQuotationMark:
      return "json_unterminated_string";
    case rapidjson::kParseErrorStringInvalidEncoding:
      return "json_invalid_code_sequence";
    case rapidjson::kParseErrorNumberTooBig:
      return "json_number_too_big";
    case rapidjson::kParseErrorNumberMissFraction:
      return "json_fraction_digit";
    case rapidjson::kParseErrorNumberMissExponent:
      return "json_exponent_digit";
    default:
      return "json_invalid";
  }
}

// What both readers share: the text, the position of what the library has read and the error.
// Every value is kept as text, numbers as they are written.
template <typename Handler, typename Input>
class Events : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Handler> {
 public:
  explicit Events(std::string_view text) : text_(text), bytes_(text) {}

  // Parses all of the text; throws SyntaxError when it is no single JSON value.
  void run() {
    rapidjson::Reader reader;
    auto const result =
        reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag>(
            bytes_.stream(), static_cast<Handler&>(*this));
    if (result.IsError()) {
      if (result.Code() != rapidjson::kParseErrorTermination) {
        std::size_t const offset = result.Offset();
        fail(describe(result.Code(), offset < text_.size() ? text_[offset] : '\0'), offset);
      }
      fail(error_, error_at_);
    }
    // A NUL byte after the value ended the library's reading.
    if (position() != text_.size()) fail("json_garbage_after_data", position());
  }

 protected:
  // The string that has just been read, decoded in place at `decoded`, into `out` (when given).
  // False (the reading stops) when it holds an escape that is no character. The library reads
  // bytes that are no UTF-8 through as they are; decoded on their own they give what decoding
  // the whole text gives (the decoder restarts at the quotes, and an escape's bytes are ASCII or
  // whole UTF-8).
  bool read_string(char const* decoded, SizeType length, std::wstring* out) {
    if (std::all_of(decoded, decoded + length, is_ascii)) {
      if (out) out->assign(decoded, decoded + length);
      return true;
    }
    std::size_t const start = bytes_.string_start(decoded);
    std::size_t const stray =
        stray_low_surrogate(text_.substr(start, closing_quote(start) - start), decoded, length);
    if (stray != std::string_view::npos) {
      error_ = "json_stray_low_surrogate";
      error_at_ = start + stray;
      return false;
    }
    if (out) *out = Utilities::util::string_to_wstring(std::string(decoded, length));
    return true;
  }

  // After a literal or a bracket: the offset of the byte after it.
  std::size_t position() const { return bytes_.position(); }

  // The offset of the quote that ends the string whose text starts at `start`; the library has
  // checked the string.
  std::size_t closing_quote(std::size_t start) const {
    while (text_[start] != '"') start += text_[start] == '\\' ? 2 : 1;
    return start;
  }

  std::string_view text_;
  Input bytes_;

 private:
  [[noreturn]] void fail(char const* message, std::size_t offset) const {
    std::string_view const before = text_.substr(0, std::min(offset, text_.size()));
    auto const line = 1 + std::count(before.begin(), before.end(), '\n');
    auto const line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    auto const column =
        1 + std::count_if(before.begin() + static_cast<std::ptrdiff_t>(line_start), before.end(),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    std::string const words = *message ? Utilities::translation::translate_utf8(message) : "";
    throw SyntaxError(words, static_cast<unsigned long>(line), static_cast<unsigned long>(column));
  }

  char const* error_ = "";
  std::size_t error_at_ = 0;
};

// Builds the tree: objects and arrays as nodes (array members under the empty key), every
// other value as its node's text.
class TreeBuilder : public Events<TreeBuilder, Buffer> {
 public:
  // The tree is built in `root`: a tree has no move, only a copy.
  TreeBuilder(std::string_view text, Tree& root) : Events(text), root_(root) {}

  bool Null() { return leaf(L"null"); }
  bool Bool(bool value) { return leaf(value ? L"true" : L"false"); }
  bool RawNumber(char const* text, SizeType length, bool) {
    return leaf(std::wstring(text, text + length));
  }
  bool String(char const* text, SizeType length, bool) {
    std::wstring value;
    return read_string(text, length, &value) && leaf(std::move(value));
  }
  bool Key(char const* text, SizeType length, bool) { return read_string(text, length, &key_); }
  bool StartObject() { return open(); }
  bool StartArray() { return open(); }
  bool EndObject(SizeType) { return close(); }
  bool EndArray(SizeType) { return close(); }

 private:
  Tree& next() {
    if (open_.empty()) return root_;
    Tree& node = open_.back()->push_back(Tree::value_type(std::move(key_), Tree()))->second;
    key_.clear();
    return node;
  }
  bool leaf(std::wstring&& text) {
    next().data() = std::move(text);
    return true;
  }
  bool open() {
    open_.push_back(&next());
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  Tree& root_;
  std::vector<Tree*> open_;
  std::wstring key_;
};

// Keeps the members of the outermost object or array with the bytes of their values, the
// members of those that are objects or arrays, and of the arrays among these, so that a list
// section in any of its forms is split in the same pass; nothing of what is inside the rest.
class MemberFinder : public Events<MemberFinder, Source> {
 public:
  explicit MemberFinder(std::string_view text) : Events(text) {}

  std::vector<Member> take() { return std::move(top_); }

  bool Null() { return scalar(position() - 4, position()); }
  bool Bool(bool value) { return scalar(position() - (value ? 4 : 5), position()); }
  bool RawNumber(char const* text, SizeType length, bool) {
    std::size_t const start = bytes_.number_start(text, length);
    return scalar(start, start + length);
  }
  bool String(char const* text, SizeType length, bool) {
    if (!read_string(text, length, nullptr)) return false;
    if (!recording()) return true;
    std::size_t const start = bytes_.string_start(text);
    return scalar(start - 1, closing_quote(start) + 1);
  }
  bool Key(char const* text, SizeType length, bool) {
    return read_string(text, length, recording() ? &key_ : nullptr);
  }
  bool StartObject() { return open(false); }
  bool StartArray() { return open(true); }
  bool EndObject(SizeType) { return close(); }
  bool EndArray(SizeType) { return close(); }

 private:
  struct Frame {
    Member* member;                // the one this container is the value of; null when not kept
    std::vector<Member>* members;  // where its members go; null when they are not kept
    std::size_t start;
  };

  bool recording() const { return !open_.empty() && open_.back().members; }

  Member& add_member() {
    auto& members = *open_.back().members;
    members.push_back({std::move(key_), {}, {}});
    key_.clear();
    return members.back();
  }

  bool scalar(std::size_t start, std::size_t end) {
    if (recording()) add_member().value = text_.substr(start, end - start);
    return true;
  }
  bool open(bool array) {
    Frame frame{nullptr, nullptr, 0};
    if (open_.empty()) {
      frame.members = &top_;
    } else if (recording()) {
      frame.start = position() - 1;
      frame.member = &add_member();
      if (open_.size() == 1 || (open_.size() == 2 && array)) frame.members = &frame.member->entries;
    }
    open_.push_back(frame);
    return true;
  }
  bool close() {
    Frame const frame = open_.back();
    open_.pop_back();
    if (frame.member) frame.member->value = text_.substr(frame.start, position() - frame.start);
    return true;
  }

  std::vector<Frame> open_;
  std::vector<Member> top_;
  std::wstring key_;
};

}  // namespace

Tree parse(std::string_view text) {
  Tree tree;
  TreeBuilder builder(text, tree);
  builder.run();
  return tree;
}

std::vector<Member> members(std::string_view text) {
  MemberFinder finder(text);
  finder.run();
  return finder.take();
}

}  // namespace KVO_Core::json_read
