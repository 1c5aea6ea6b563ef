#include "core/config/JsonRead.h"

#include <algorithm>
#include <iterator>

#include <nlohmann/json.hpp>

#include "utilities/Util.h"

namespace KVO_Core::json_read {
namespace {

using Tree = boost::property_tree::wptree;
using Json = nlohmann::json;

bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

// The library refuses bytes that are no UTF-8, where the rest of the service reads them as
// replacement characters (and refuses an item that holds them on its own). So the library reads
// a copy in which each run of non-ASCII bytes that is no UTF-8 is replaced by its decoding; the
// decoder restarts at every ASCII byte, so run by run equals the whole text.
class Input {
 public:
  explicit Input(std::string_view text) : text_(text), original_(text) {
    auto const first_bad = [&](std::size_t from) {
      while (from < text.size()) {
        if (is_ascii(text[from])) {
          ++from;
          continue;
        }
        std::size_t end = from;
        while (end < text.size() && !is_ascii(text[end])) ++end;
        if (!Utilities::util::valid_utf8(text.substr(from, end - from))) return from;
        from = end;
      }
      return text.size();
    };
    std::size_t bad = first_bad(0);
    if (bad == text.size()) return;
    std::size_t done = 0;
    while (bad < text.size()) {
      std::size_t end = bad;
      while (end < text.size() && !is_ascii(text[end])) ++end;
      copy_.append(text.substr(done, bad - done));
      Replaced replaced{copy_.size(), 0, bad, end};
      copy_ += Utilities::util::wstring_to_string(
          Utilities::util::string_to_wstring(std::string(text.substr(bad, end - bad))));
      replaced.copy_end = copy_.size();
      replaced_.push_back(replaced);
      done = end;
      bad = first_bad(end);
    }
    copy_.append(text.substr(done));
    text_ = copy_;
  }

  std::string_view bytes() const { return text_; }

  // The offset in the text given of an offset in bytes(); the start of a replaced run for one
  // inside it.
  std::size_t original_offset(std::size_t offset) const {
    auto after = std::upper_bound(
        replaced_.begin(), replaced_.end(), offset,
        [](std::size_t value, Replaced const& run) { return value < run.copy_begin; });
    if (after == replaced_.begin()) return offset;
    Replaced const& run = *std::prev(after);
    return offset < run.copy_end ? run.text_begin : run.text_end + (offset - run.copy_end);
  }

  // The given text: its bytes for a member's value and for the place of an error.
  std::string_view original() const { return original_; }

 private:
  struct Replaced {
    std::size_t copy_begin, copy_end, text_begin, text_end;
  };
  std::string_view text_;
  std::string_view original_;
  std::string copy_;
  std::vector<Replaced> replaced_;
};

// An iterator over the bytes that tells how far the library has read, which the events do not:
// the byte after the last one read when an event comes.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = char const*;
  using reference = char const&;

  Cursor(char const* at, char const** read_to) : at_(at), read_to_(read_to) {}
  char const& operator*() const { return *at_; }
  Cursor& operator++() {
    *read_to_ = ++at_;
    return *this;
  }
  bool operator==(Cursor const& other) const { return at_ == other.at_; }
  bool operator!=(Cursor const& other) const { return at_ != other.at_; }

 private:
  char const* at_;
  char const** read_to_;
};

std::wstring wide(std::string const& text) {
  if (std::all_of(text.begin(), text.end(), is_ascii))
    return std::wstring(text.begin(), text.end());
  return Utilities::util::string_to_wstring(text);
}

// What both readers share: the position of what the library has read, the nesting, and the
// error. Every value is kept as text, numbers as they are written.
template <typename Handler>
class Events {
 public:
  explicit Events(Input const& input) : input_(input), read_to_(input.bytes().data()) {}

  bool parse_error(std::size_t position, std::string const&, Json::exception const& e) {
    error_at_ = position;
    message_ = e.what();
    return false;
  }
  bool binary(Json::binary_t&) { return true; }

  // Parses all of the input; throws SyntaxError when it is no single JSON value.
  void run() {
    std::string_view const bytes = input_.bytes();
    Cursor first(bytes.data(), &read_to_), last(bytes.data() + bytes.size(), &read_to_);
    if (!Json::sax_parse(first, last, static_cast<Handler*>(this))) fail();
  }

 protected:
  // The end of the number whose event this is. The library reads one byte past a number (never
  // a digit), which a valid number ends with.
  char const* number_end() const {
    char const* end = read_to_;
    if (end != input_.bytes().data() && !is_digit(end[-1])) --end;
    return end;
  }

  // A number's text as written: an integer's value gives it back but for a minus zero.
  std::wstring integer_text(long long value) const {
    char const* end = number_end();
    if (value == 0 && end - input_.bytes().data() >= 2 && end[-2] == '-') return L"-0";
    return std::to_wstring(value);
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  Input const& input_;
  char const* read_to_;

 private:
  [[noreturn]] void fail() const {
    // The library's text names its own position; ours counts characters and skips its prefix.
    std::string message = message_;
    if (auto at = message.find("parse error"); at != std::string::npos) {
      if (auto colon = message.find(": ", at); colon != std::string::npos)
        message.erase(0, colon + 2);
    } else if (auto bracket = message.find("] "); bracket != std::string::npos) {
      message.erase(0, bracket + 2);
    }
    // What it last read may be part of a password: the line can go out by mail.
    if (auto last = message.find("; last read"); last != std::string::npos) message.erase(last);
    // The library counts the byte it stopped at (or the end) as read.
    std::size_t const offset = input_.original_offset(error_at_ > 0 ? error_at_ - 1 : 0);
    std::string_view const text = input_.original();
    std::string_view const before = text.substr(0, std::min(offset, text.size()));
    auto const line = 1 + std::count(before.begin(), before.end(), '\n');
    auto const line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    auto const column =
        1 + std::count_if(before.begin() + static_cast<std::ptrdiff_t>(line_start), before.end(),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
    throw SyntaxError(message, static_cast<unsigned long>(line),
                      static_cast<unsigned long>(column));
  }

  std::size_t error_at_ = 0;
  std::string message_;
};

// Builds the tree: objects and arrays as nodes (array members under the empty key), every
// other value as its node's text.
class TreeBuilder : public Events<TreeBuilder> {
 public:
  explicit TreeBuilder(Input const& input) : Events(input) {}

  Tree take() { return std::move(root_); }

  bool null() { return leaf(L"null"); }
  bool boolean(bool value) { return leaf(value ? L"true" : L"false"); }
  bool number_integer(Json::number_integer_t value) { return leaf(integer_text(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return leaf(std::to_wstring(value)); }
  bool number_float(Json::number_float_t, std::string const& text) {
    return leaf(std::wstring(text.begin(), text.end()));
  }
  bool string(std::string& text) { return leaf(wide(text)); }
  bool key(std::string& text) {
    key_ = wide(text);
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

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

  Tree root_;
  std::vector<Tree*> open_;
  std::wstring key_;
};

// Keeps the members of the outermost object or array with the bytes of their values, the
// members of those that are objects or arrays, and of the arrays among these, so that a list
// section in any of its forms is split in the same pass; nothing of what is inside the rest.
class MemberFinder : public Events<MemberFinder> {
 public:
  explicit MemberFinder(Input const& input) : Events(input) {}

  std::vector<Member> take() { return std::move(top_); }

  bool null() { return scalar(read_to_); }
  bool boolean(bool) { return scalar(read_to_); }
  bool number_integer(Json::number_integer_t) { return scalar(number_end()); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(number_end()); }
  bool number_float(Json::number_float_t, std::string const&) { return scalar(number_end()); }
  bool string(std::string&) { return scalar(read_to_); }
  bool key(std::string& text) {
    if (recording()) {
      key_ = wide(text);
      next_from_ = read_to_;
    }
    return true;
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

 private:
  struct Frame {
    Member* member;                // the one this container is the value of; null when not kept
    std::vector<Member>* members;  // where its members go; null when they are not kept
    std::size_t start;
  };

  bool recording() const { return !open_.empty() && open_.back().members; }

  // A member's value starts after the blanks, the ':' or the ',' that follow the opening
  // bracket, its key or the member before; the library has checked them.
  std::size_t value_start() const {
    char const* at = next_from_;
    while (*at == ' ' || *at == '\t' || *at == '\n' || *at == '\r' || *at == ':' || *at == ',')
      ++at;
    return offset_of(at);
  }
  std::size_t offset_of(char const* at) const {
    return input_.original_offset(static_cast<std::size_t>(at - input_.bytes().data()));
  }
  Member& add_member() {
    auto& members = *open_.back().members;
    members.push_back({std::move(key_), {}, {}});
    key_.clear();
    return members.back();
  }
  void set_value(Member& member, std::size_t start, char const* end) {
    member.value = input_.original().substr(start, offset_of(end) - start);
    next_from_ = end;
  }

  bool scalar(char const* end) {
    if (recording()) {
      std::size_t const start = value_start();
      set_value(add_member(), start, end);
    }
    return true;
  }
  bool open(bool array) {
    Frame frame{nullptr, nullptr, 0};
    if (open_.empty()) {
      frame.members = &top_;
    } else if (recording()) {
      frame.start = value_start();
      frame.member = &add_member();
      if (open_.size() == 1 || (open_.size() == 2 && array)) frame.members = &frame.member->entries;
    }
    next_from_ = read_to_;
    open_.push_back(frame);
    return true;
  }
  bool close() {
    Frame const frame = open_.back();
    open_.pop_back();
    if (frame.member) set_value(*frame.member, frame.start, read_to_);
    return true;
  }

  char const* next_from_ = nullptr;
  std::vector<Frame> open_;
  std::vector<Member> top_;
  std::wstring key_;
};

}  // namespace

Tree parse(std::string_view text) {
  Input const input(text);
  TreeBuilder builder(input);
  builder.run();
  return builder.take();
}

std::vector<Member> members(std::string_view text) {
  Input const input(text);
  MemberFinder finder(input);
  finder.run();
  return finder.take();
}

}  // namespace KVO_Core::json_read
