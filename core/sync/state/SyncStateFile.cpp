#include "core/sync/state/SyncStateFile.h"

#include <cstdint>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "utilities/DurableWrite.h"
#include "utilities/FileTime.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

constexpr wchar_t MAGIC[] = L"pellimoravin-sync-state";
constexpr std::size_t MAGIC_LENGTH = sizeof(MAGIC) / sizeof(wchar_t) - 1;
constexpr int NEWEST_VERSION = 4;
// A state of millions of entries stays far below this; anything larger is not ours.
constexpr std::uintmax_t MAX_FILE_BYTES = std::uintmax_t{1} << 30;

struct BadFile : std::runtime_error {
  explicit BadFile(std::wstring const& text)
      : std::runtime_error(Utilities::util::wstring_to_string(text)) {}
};

bool all_digits(std::wstring const& text) {
  if (text.empty() || text.size() > 20) return false;
  for (wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return true;
}

// Digits only, no sign, and within 64 bits: a "-1" must not wrap to a huge size.
std::uint64_t unsigned_field(std::wstring const& text) {
  if (!all_digits(text)) throw BadFile(L"not a number: " + text);
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    auto const digit = static_cast<std::uint64_t>(c - L'0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      throw BadFile(L"not a number: " + text);
    value = value * 10 + digit;
  }
  return value;
}

std::int64_t signed_field(std::wstring const& text) {
  bool const negative = !text.empty() && text.front() == L'-';
  std::wstring const digits = negative ? text.substr(1) : text;
  if (!all_digits(digits) || text.size() > 20) throw BadFile(L"not a number: " + text);
  std::uint64_t const magnitude = unsigned_field(digits);
  std::uint64_t const limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) throw BadFile(L"not a number: " + text);
  if (negative)
    return magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                              : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

// The file's lines, read and converted one at a time: a large state read as one text, let alone
// a wide one and a list of lines, would take several times its own memory. An LF byte is never
// part of a multibyte character, so the lines are those of the whole text converted.
class Lines {
 public:
  explicit Lines(std::filesystem::path const& file) : in_(file, std::ios::binary) {
    if (!in_) throw BadFile(L"cannot be opened");
  }

  // The next line; false after the last.
  bool next(std::wstring& line) {
    if (!std::getline(in_, bytes_)) {
      if (in_.bad()) throw BadFile(L"cannot be read");
      return false;
    }
    // Every line ends with LF: a piece without one is a file cut short.
    if (in_.eof()) throw BadFile(L"file is truncated");
    ++number_;
    // The writer escapes every CR: a raw one means the file was rewritten with CRLF line ends.
    if (bytes_.find('\r') != std::string::npos) throw BadFile(L"line ends with CR");
    // The writer writes only UTF-8: a name read with U+FFFD in place of its bytes could stand
    // for another file that really has that name.
    if (!Utilities::util::valid_utf8(bytes_))
      throw BadFile(L"line " + std::to_wstring(number_) + L" is not UTF-8");
    line = Utilities::util::string_to_wstring(bytes_);
    return true;
  }

 private:
  std::ifstream in_;
  std::string bytes_;
  std::size_t number_ = 0;
};

std::wstring header_value(std::wstring const& line, std::wstring const& name) {
  auto const tab = line.find(L'\t');
  if (tab == std::wstring::npos) throw BadFile(L"line has too few fields");
  if (line.compare(0, tab, name) != 0) throw BadFile(L"header line is not " + name);
  return unescape_state_field(line.substr(tab + 1));
}

int version_of(std::wstring const& line) {
  if (line.size() <= MAGIC_LENGTH || line.compare(0, MAGIC_LENGTH, MAGIC) != 0 ||
      line[MAGIC_LENGTH] != L' ')
    throw BadFile(L"not a sync state file");
  std::wstring const text = line.substr(MAGIC_LENGTH + 1);
  std::uint64_t const version = unsigned_field(text);
  if (version > NEWEST_VERSION) throw BadFile(L"written by a newer version of the program");
  if (version == 0) throw BadFile(L"not a number: " + text);
  return static_cast<int>(version);
}

// The fields between TABs after the first `skip` characters of the line, the last one being all
// that follows the last of `count - 1` TABs (a key may hold none, escaped as it is).
std::vector<std::wstring> fields_of(std::wstring const& line, std::size_t skip, std::size_t count) {
  std::vector<std::wstring> fields;
  std::size_t start = skip;
  for (std::size_t i = 1; i < count; ++i) {
    std::size_t const tab = line.find(L'\t', start);
    if (tab == std::wstring::npos) throw BadFile(L"line has too few fields");
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::filesystem::file_time_type time_field(std::wstring const& text) {
  return Utilities::file_time::from_unix_nanoseconds(signed_field(text));
}

void read_sent(std::wstring const& line, SentFiles& sent) {
  std::vector<std::wstring> const fields = fields_of(line, 5, 5);
  sent.add(unescape_state_field(fields[4]),
           SentFile{unsigned_field(fields[0]), time_field(fields[1]), unsigned_field(fields[2]),
                    time_field(fields[3])});
}

void read_entry(std::wstring const& line, SyncState::Entries& entries,
                std::set<std::wstring>& folders, SentFiles& sent) {
  if (line.compare(0, 5, L"sent\t") == 0) {
    read_sent(line, sent);
    return;
  }
  if (line.compare(0, 4, L"dir\t") == 0) {
    folders.insert(folders.end(), unescape_state_field(line.substr(4)));
    return;
  }
  if (line.compare(0, 5, L"link\t") == 0) {
    auto const tab = line.find(L'\t', 5);
    if (tab == std::wstring::npos) throw BadFile(L"line has too few fields");
    FileState entry;
    entry.link_target = unescape_state_field(line.substr(5, tab - 5));
    entries.insert_or_assign(entries.end(), unescape_state_field(line.substr(tab + 1)), entry);
    return;
  }
  auto const first = line.find(L'\t');
  auto const second = first == std::wstring::npos ? first : line.find(L'\t', first + 1);
  auto const third = second == std::wstring::npos ? second : line.find(L'\t', second + 1);
  if (third == std::wstring::npos) throw BadFile(L"line has too few fields");
  FileState entry;
  entry.size = unsigned_field(line.substr(0, first));
  entry.source_time = Utilities::file_time::from_unix_nanoseconds(
      signed_field(line.substr(first + 1, second - first - 1)));
  entry.target_time = Utilities::file_time::from_unix_nanoseconds(
      signed_field(line.substr(second + 1, third - second - 1)));
  // Written in key order: each entry goes at the end, at no search, unless the file was edited.
  entries.insert_or_assign(entries.end(), unescape_state_field(line.substr(third + 1)), entry);
}

// How many records of sent files the file holds and how long their keys are at most, so that
// their tables are made at their size at once instead of growing by copies.
void reserve_sent(std::filesystem::path const& file, SentFiles& sent) {
  std::ifstream in(file, std::ios::binary);
  std::size_t records = 0;
  std::size_t key_bytes = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("sent\t")) continue;
    std::size_t at = 0;
    for (int tab = 0; tab < 5 && at != std::string::npos; ++tab) at = line.find('\t', at + 1);
    if (at == std::string::npos) continue;
    ++records;
    key_bytes += line.size() - at - 1;
  }
  sent.reserve(records, key_bytes);
}

SyncState parse(std::filesystem::path const& file) {
  Lines lines(file);
  std::wstring header[3];
  for (std::wstring& line : header)
    if (!lines.next(line)) throw BadFile(L"header incomplete");
  version_of(header[0]);
  SyncState::Entries entries;
  std::set<std::wstring> folders;
  SentFiles sent;
  reserve_sent(file, sent);
  for (std::wstring line; lines.next(line);) read_entry(line, entries, folders, sent);
  SyncState state(header_value(header[1], L"source"), header_value(header[2], L"target"),
                  std::move(entries));
  state.folders = std::move(folders);
  state.sent = std::move(sent);
  return state;
}

void append_time(std::string& text, std::filesystem::file_time_type time) {
  text += std::to_string(Utilities::file_time::to_unix_nanoseconds(time));
  text += '\t';
}

}  // namespace

std::wstring escape_state_field(std::wstring const& text) {
  std::wstring escaped;
  escaped.reserve(text.size());
  for (wchar_t c : text) {
    switch (c) {
      case L'\t':
        escaped += L"\\t";
        break;
      case L'\n':
        escaped += L"\\n";
        break;
      case L'\r':
        escaped += L"\\r";
        break;
      case L'\\':
        escaped += L"\\\\";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::wstring unescape_state_field(std::wstring const& text) {
  std::wstring plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != L'\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    wchar_t const next = text[++i];
    plain += next == L'n' ? L'\n' : next == L'r' ? L'\r' : next == L't' ? L'\t' : next;
  }
  return plain;
}

namespace {

// Hands the text of the state on in pieces of a few dozen KiB: a large state is never held whole
// as text.
void produce_state_text(SyncState const& state,
                        Utilities::FilesystemUtil::ContentWrite const& write) {
  bool has_link = false;
  for (auto const& entry : state.entries)
    if (entry.second.link_target) has_link = true;
  // Each kind of line raises the version that reads it: records of sent files 4, folders 3,
  // links 2. An older reader refuses a file of a newer version as a whole, with a Warning, rather
  // than taking a line it does not know for a damaged entry.
  char const* const version = !state.sent.empty()      ? "4"
                              : !state.folders.empty() ? "3"
                              : has_link               ? "2"
                                                       : "1";
  // Built as UTF-8 field by field: a wide text of a large state would take four bytes a character
  // on top of the state itself.
  auto field = [](std::wstring const& text) {
    return Utilities::util::wstring_to_string(escape_state_field(text));
  };
  constexpr std::size_t PIECE = 64 * 1024;
  std::string text = Utilities::util::wstring_to_string(MAGIC) + " " + version + "\n";
  auto const line_ends = [&] {
    text += '\n';
    if (text.size() < PIECE) return;
    write(text);
    text.clear();
  };
  text += "source\t" + field(state.source);
  line_ends();
  text += "target\t" + field(state.target);
  line_ends();
  for (auto const& [key, entry] : state.entries) {
    if (entry.link_target) {
      text += "link\t" + field(*entry.link_target) + "\t";
    } else {
      text += std::to_string(entry.size) + "\t";
      append_time(text, entry.source_time);
      append_time(text, entry.target_time);
    }
    text += field(key);
    line_ends();
  }
  for (std::wstring const& folder : state.folders) {
    text += "dir\t" + field(folder);
    line_ends();
  }
  state.sent.visit([&](std::wstring const& key, SentFile const& file) {
    text += "sent\t" + std::to_string(file.source_size) + "\t";
    append_time(text, file.source_time);
    text += std::to_string(file.target_size) + "\t";
    append_time(text, file.target_time);
    text += field(key);
    line_ends();
  });
  if (!text.empty()) write(text);
}

}  // namespace

std::string sync_state_text(SyncState const& state) {
  std::string text;
  produce_state_text(state, [&](std::string_view piece) { text += piece; });
  return text;
}

std::optional<SyncState> read_sync_state(std::filesystem::path const& file,
                                         std::wstring const& source_root,
                                         std::wstring const& target_root) {
  std::error_code ec;
  auto const status = std::filesystem::status(file, ec);
  if (ec || !std::filesystem::exists(status)) return std::nullopt;
  try {
    if (!std::filesystem::is_regular_file(status)) throw BadFile(L"not a regular file");
    if (std::filesystem::file_size(file) > MAX_FILE_BYTES) throw BadFile(L"file is too large");
    SyncState state = parse(file);
    if (state.source == source_root && state.target == target_root) return state;
    Utilities::log_at(Utilities::LogLevel::Info,
                      std::wstring(L"sync state ignored, it belongs to other paths: ") +
                          Utilities::from_path(file));
    return std::nullopt;
  } catch (std::exception const& e) {
    Utilities::log_at(Utilities::LogLevel::Warning,
                      Utilities::translation::translate("sync_state_not_readable"),
                      Utilities::from_path(file), Utilities::util::string_to_wstring(e.what()));
    return std::nullopt;
  }
}

bool write_sync_state(std::filesystem::path const& file, SyncState const& state) {
  try {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    Utilities::FilesystemUtil::replace_file_durably_by(
        file, [&](Utilities::FilesystemUtil::ContentWrite const& write) {
          produce_state_text(state, write);
        });
    return true;
  } catch (std::exception const& e) {
    Utilities::log_at(Utilities::LogLevel::Error,
                      Utilities::translation::translate("sync_state_not_writable"),
                      Utilities::from_path(file), Utilities::util::string_to_wstring(e.what()));
    return false;
  }
}

}  // namespace KVO_Core
