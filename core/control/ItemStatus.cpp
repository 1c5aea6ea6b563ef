/*
 * Reads and writes one status file per item: a header line, then one "key, tab, escaped value"
 * line per entry of KEYS, in the table's order. KEYS drives all three directions: file_text writes
 * each key whose written test holds, parse takes back those it finds and rejects a file lacking a
 * required one, and outcome_changed compares the outcome keys' texts. record builds a status from
 * a run, carrying volumes and the last success over from the status stored for the same sides.
 * store then writes it when it is new, its outcome changed or a minute passed.
 */
#include "core/control/ItemStatus.h"

#include "utilities/DurableWrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/sync/common/PathNames.h"
#include "utilities/EscapedText.h"
#include "utilities/FailureReasons.h"
#include "utilities/FilesystemUtil.h"
#include "utilities/Logging.h"
#include "utilities/Paths.h"
#include "utilities/Util.h"

namespace KVO_Core::item_status {
namespace {

using Utilities::LogLevel;

// Status files are small; anything much larger is not one of ours.
constexpr std::uintmax_t MAX_FILE_SIZE = 64 * 1024;

// parse splits each line at its first tab and unescapes the rest, so this and parse must stay in
// step.
std::wstring line(char const* key, std::wstring const& value) {
  return Utilities::util::string_to_wstring(key) + L"\t" + Utilities::escaped_text(value) + L"\n";
}

// What a shortened path or text keeps around the mark that stands for the rest.
constexpr std::size_t PATH_HEAD = 12;
// A shortened path keeps 12 + 1 + 24 = 37 characters.
constexpr std::size_t PATH_TAIL = 24;
constexpr wchar_t MARK = L'\u2026';

// A path inside a text: a word that starts with '/' (after a blank or an opening parenthesis),
// up to the next blank.
struct Span {
  std::size_t at;
  std::size_t size;
};

// In "copy failed (/a/b c)" the only word found starts at 13 and has size 4. The "/" inside "a/b"
// would not count, and a closing parenthesis stays in the word: "(/a/b)" gives "/a/b)". Setting at
// to end skips the word's own slashes.
std::vector<Span> path_words(std::wstring const& text) {
  std::vector<Span> found;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != L'/' || (at > 0 && !std::iswspace(text[at - 1]) && text[at - 1] != L'('))
      continue;
    std::size_t end = at;
    while (end < text.size() && !std::iswspace(text[end])) ++end;
    found.push_back({at, end - at});
    at = end;
  }
  return found;
}

// Writes the raw count, which seconds_of reads back as seconds.
std::wstring seconds_text(TimePoint t) { return std::to_wstring(t.time_since_epoch().count()); }

// stoll throws on text without digits or out of range. Text left after the number, as in "12x", is
// refused too.
std::int64_t signed_number(std::wstring const& text) {
  std::size_t used = 0;
  long long v = std::stoll(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("not a number");
  return v;
}

TimePoint seconds_of(std::wstring const& text) {
  return TimePoint(std::chrono::seconds(signed_number(text)));
}

// A sign is refused before stoull, which would accept "-1" and wrap it to the largest value.
// Trailing text is refused as in signed_number.
std::uint64_t unsigned_number(std::wstring const& text) {
  if (text.empty() || text[0] == L'-' || text[0] == L'+')
    throw std::invalid_argument("not a number");
  std::size_t used = 0;
  unsigned long long v = std::stoull(text, &used, 10);
  if (used != text.size()) throw std::invalid_argument("not a number");
  return v;
}

// One line of the file: its key, the value's text, whether a status writes it, how its text is
// taken back, whether a file must have it, and whether a change of it is a new outcome that is
// written at once.
struct Key {
  char const* name;
  std::wstring (*text)(ItemStatus const&);
  bool (*written)(ItemStatus const&);
  void (*take)(ItemStatus&, std::wstring const&);
  bool required;
  bool outcome;
};

bool always(ItemStatus const&) { return true; }
std::wstring flag_text(bool on) { return on ? L"1" : L"0"; }

// In the order of the file.
constexpr Key KEYS[] = {
    {SOURCE_KEY, [](ItemStatus const& s) { return s.source; }, always,
     [](ItemStatus& s, std::wstring const& v) { s.source = v; }, true, false},
    {TARGET_KEY, [](ItemStatus const& s) { return s.target; }, always,
     [](ItemStatus& s, std::wstring const& v) { s.target = v; }, true, false},
    {LAST_PASS_KEY, [](ItemStatus const& s) { return seconds_text(s.last_pass); }, always,
     [](ItemStatus& s, std::wstring const& v) { s.last_pass = seconds_of(v); }, true, false},
    {REACHABLE_KEY, [](ItemStatus const& s) { return flag_text(s.reachable); }, always,
     [](ItemStatus& s, std::wstring const& v) { s.reachable = v == L"1"; }, true, true},
    {ERRORS_KEY, [](ItemStatus const& s) { return std::to_wstring(s.errors); }, always,
     [](ItemStatus& s, std::wstring const& v) { s.errors = unsigned_number(v); }, true, true},
    {FIRST_ERROR_KEY, [](ItemStatus const& s) { return s.first_error; }, always,
     [](ItemStatus& s, std::wstring const& v) { s.first_error = v; }, true, true},
    // Kept from the last clean pass; a clean pass within the minute is no news.
    {LAST_SUCCESS_KEY,
     [](ItemStatus const& s) { return s.last_success ? seconds_text(*s.last_success) : L""; },
     [](ItemStatus const& s) { return s.last_success.has_value(); },
     [](ItemStatus& s, std::wstring const& v) { s.last_success = seconds_of(v); }, false, false},
    {REFUSED_KEY, [](ItemStatus const& s) { return flag_text(s.refused); },
     [](ItemStatus const& s) { return s.refused; },
     [](ItemStatus& s, std::wstring const& v) { s.refused = v == L"1"; }, false, true},
    {SOURCE_VOLUME_KEY, [](ItemStatus const& s) { return s.source_volume; },
     [](ItemStatus const& s) { return !s.source_volume.empty(); },
     [](ItemStatus& s, std::wstring const& v) { s.source_volume = v; }, false, true},
    {TARGET_VOLUME_KEY, [](ItemStatus const& s) { return s.target_volume; },
     [](ItemStatus const& s) { return !s.target_volume.empty(); },
     [](ItemStatus& s, std::wstring const& v) { s.target_volume = v; }, false, true},
    {LEFT_OUT_KEY, [](ItemStatus const& s) { return std::to_wstring(s.left_out); },
     [](ItemStatus const& s) { return s.left_out > 0; },
     [](ItemStatus& s, std::wstring const& v) { s.left_out = unsigned_number(v); }, false, true},
    {FIRST_LEFT_OUT_KEY, [](ItemStatus const& s) { return s.first_left_out; },
     [](ItemStatus const& s) { return s.left_out > 0; },
     [](ItemStatus& s, std::wstring const& v) { s.first_left_out = v; }, false, true},
    {PASS_STARTED_KEY,
     [](ItemStatus const& s) { return s.pass_started ? seconds_text(*s.pass_started) : L""; },
     [](ItemStatus const& s) { return s.pass_started.has_value(); },
     [](ItemStatus& s, std::wstring const& v) { s.pass_started = seconds_of(v); }, false, true},
};

// A change of the outcome: written at once, not only once a minute passed.
bool outcome_changed(ItemStatus const& before, ItemStatus const& now) {
  // Compares texts, so errors going from 3 to 4 or a new first error count. Source, target,
  // last_pass and last success never count, their outcome flag being false.
  return std::any_of(std::begin(KEYS), std::end(KEYS), [&](Key const& key) {
    return key.outcome && key.text(before) != key.text(now);
  });
}

// Keys whose written test fails are left out: with left_out 0 neither left-out line appears, and
// parse leaves such fields at their defaults.
std::wstring file_text(ItemStatus const& status) {
  std::wstring text = Utilities::util::string_to_wstring(HEADER) + L"\n";
  for (Key const& key : KEYS)
    if (key.written(status)) text += line(key.name, key.text(status));
  return text;
}

// The header is checked as a prefix only, and lines start after the first newline. Lines without a
// tab are skipped, a repeated key keeps its last value, and unknown keys are ignored. A bad number
// in a take throws, which read reports like any other unreadable file.
ItemStatus parse(std::wstring const& text) {
  std::wstring const header = Utilities::util::string_to_wstring(HEADER);
  if (text.size() < header.size() || text.compare(0, header.size(), header) != 0)
    throw std::runtime_error("not an item status");
  std::map<std::wstring, std::wstring> values;
  std::size_t pos = text.find(L'\n');
  while (pos != std::wstring::npos && pos + 1 < text.size()) {
    std::size_t const start = pos + 1;
    std::size_t const end = text.find(L'\n', start);
    // A last line without a newline runs to the end of the text.
    std::wstring const row = text.substr(start, end == std::wstring::npos ? end : end - start);
    pos = end;
    std::size_t const tab = row.find(L'\t');
    if (tab == std::wstring::npos) continue;
    values[row.substr(0, tab)] = Utilities::unescaped_text(row.substr(tab + 1));
  }
  ItemStatus status;
  for (Key const& key : KEYS) {
    auto const found = values.find(Utilities::util::string_to_wstring(key.name));
    if (found != values.end())
      key.take(status, found->second);
    else if (key.required)
      throw std::runtime_error(std::string("missing ") + key.name);
  }
  return status;
}

}  // namespace

// Cut to whole seconds, the unit seconds_of reads times back in.
TimePoint current_time() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::filesystem::path directory() { return status_dir(); }

std::optional<ItemStatus> read(std::filesystem::path const& path) {
  std::error_code ec;
  // A missing file, or one whose existence cannot be told, gives none without a log line; other
  // failures are logged below.
  if (!std::filesystem::exists(path, ec) || ec) return std::nullopt;
  try {
    std::uintmax_t const size = std::filesystem::file_size(path, ec);
    if (ec) throw std::system_error(ec);
    // Files over 64 KiB are refused before they are read.
    if (size > MAX_FILE_SIZE) throw std::runtime_error("not an item status");
    return parse(Utilities::FilesystemUtil::read_utf8_file(path));
  } catch (std::exception const& e) {
    Utilities::log_at(LogLevel::Info, std::string("item status ignored, it cannot be read: ") +
                                          path.string() + " (" + e.what() + ")");
  }
  return std::nullopt;
}

bool write(std::filesystem::path const& path, ItemStatus const& status) {
  try {
    // Makes the status folder first. Any failure is logged at Info and reported only as false, so
    // callers carry on.
    std::filesystem::create_directories(path.parent_path());
    Utilities::FilesystemUtil::replace_file_durably(
        path, Utilities::util::wstring_to_string(file_text(status)));
  } catch (std::exception const& e) {
    Utilities::log_at(LogLevel::Info, std::string("item status not written: ") + path.string() +
                                          " (" + e.what() + ")");
    return false;
  }
  return true;
}

namespace {

// The stored status when it was recorded for these sides.
std::optional<ItemStatus> stored(std::filesystem::path const& path, std::wstring const& source,
                                 std::wstring const& target) {
  auto status = read(path);
  // A status recorded for other sides is treated as absent, so nothing is carried over from it.
  if (!status || status->source != source || status->target != target) return std::nullopt;
  return status;
}

// Writes `status` over `previous` when it is new, its outcome changed or it is a minute old.
void store(std::filesystem::path const& path, std::optional<ItemStatus> const& previous,
           ItemStatus const& status) {
  // The short-circuit keeps previous from being read when it is empty. With the same outcome, a
  // pass at 130 after one stored at 100 is not written, while one at 160 is; a pass at 90 is
  // written at once.
  bool const needed = !previous || outcome_changed(*previous, status) ||
                      status.last_pass - previous->last_pass >= std::chrono::seconds(60) ||
                      // a clock stepped backwards must not hold the refresh off until it catches up
                      status.last_pass < previous->last_pass;
  if (needed) write(path, status);
}

// The volumes to keep: those taken now, else the stored ones.
void carry_volumes(ItemStatus& status, std::optional<ItemStatus> const& previous,
                   RootVolumes const& taken) {
  // Empty volumes taken now fall back to the stored ones: a taken source that is empty, with "X"
  // stored, keeps "X".
  status.source_volume = taken.source;
  status.target_volume = taken.target;
  if (!previous) return;
  if (status.source_volume.empty()) status.source_volume = previous->source_volume;
  if (status.target_volume.empty()) status.target_volume = previous->target_volume;
}

}  // namespace

std::optional<ItemStatus> recorded(SyncItem const& item) {
  return stored(file_path(item), side_text(item.source()), side_text(item.target()));
}

Reading read_recorded(SyncItem const& item) {
  // Taken first: a change while it is read shows as a change later.
  FileStamp const stamp = file_stamp_of(file_path(item));
  return {recorded(item), stamp};
}

// Paths other than the last are cut to 37 characters, longest first, until the text fits; the
// stable sort keeps the earlier of two equal lengths first. If it still does not fit, the middle
// goes: with limit 90 the result is the first 30 characters, the mark and the last 59.
std::wstring fitted(std::wstring const& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::vector<Span> paths = path_words(text);
  // The last one is what the message tells the person to use.
  if (!paths.empty()) paths.pop_back();
  std::vector<std::size_t> longest(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) longest[i] = i;
  std::stable_sort(longest.begin(), longest.end(),
                   [&](std::size_t a, std::size_t b) { return paths[a].size > paths[b].size; });
  std::size_t const kept = PATH_HEAD + 1 + PATH_TAIL;
  std::size_t size = text.size();
  std::vector<bool> shortened(paths.size(), false);
  for (std::size_t i : longest) {
    // The order is longest first, so once a path is no longer than 37, none after it would save
    // anything.
    if (size <= limit || paths[i].size <= kept) break;
    // An 80-character path becomes 37, taking 43 off the estimate.
    size -= paths[i].size - kept;
    shortened[i] = true;
  }
  std::wstring result;
  std::size_t from = 0;
  // Rebuilt in text order, copying what lies between the shortened paths unchanged.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!shortened[i]) continue;
    Span const& path = paths[i];
    result += text.substr(from, path.at - from);
    result += text.substr(path.at, PATH_HEAD) + MARK +
              text.substr(path.at + path.size - PATH_TAIL, PATH_TAIL);
    from = path.at + path.size;
  }
  result += text.substr(from);
  if (result.size() <= limit) return result;
  std::size_t const head = limit / 3;
  return result.substr(0, head) + MARK + result.substr(result.size() - (limit - head - 1));
}

std::optional<ItemStatus> of(SyncItem const& item) {
  auto status = recorded(item);
  // One that holds only the volumes a person accepted tells of no pass.
  if (status && (status->refused || status->last_pass == TimePoint{})) return std::nullopt;
  return status;
}

ItemStatus record(SyncItem const& item, LastRun const& run, TimePoint now,
                  RootVolumes const& volumes) {
  return record(item, run, now, volumes, read_recorded(item));
}

// The earlier reading stands in for the stored status while the file's stamp has not changed;
// otherwise the file is read again. The last success carries over, and moves to now only when the
// pass reached both sides without errors.
ItemStatus record(SyncItem const& item, LastRun const& run, TimePoint now,
                  RootVolumes const& volumes, Reading const& earlier) {
  std::filesystem::path const path = file_path(item);
  ItemStatus status;
  status.source = side_text(item.source());
  status.target = side_text(item.target());
  std::optional<ItemStatus> const previous = file_stamp_of(path) == earlier.stamp
                                                 ? earlier.status
                                                 : stored(path, status.source, status.target);
  status.last_pass = now;
  carry_volumes(status, previous, volumes);
  if (previous) status.last_success = previous->last_success;
  status.reachable = run.reachable;
  status.errors = run.errors;
  status.first_error = fitted(run.first_error);
  status.left_out = run.left_out;
  status.first_left_out = fitted(run.first_left_out);
  if (run.reachable && run.errors == 0) status.last_success = now;
  store(path, previous, status);
  return status;
}

// Keeps everything stored for the same sides and replaces only the volumes, writing at once. With
// nothing stored, last_pass stays at its zero default, which of() takes for no pass.
void remember_volumes(SyncItem const& item, RootVolumes const& volumes) {
  ItemStatus status;
  status.source = side_text(item.source());
  status.target = side_text(item.target());
  std::optional<ItemStatus> const previous = stored(file_path(item), status.source, status.target);
  if (previous) status = *previous;
  status.source_volume = volumes.source;
  status.target_volume = volumes.target;
  write(file_path(item), status);
}

void mark_pass_started(SyncItem const& item, std::optional<ItemStatus> const& recorded,
                       TimePoint now) {
  // Marks only a stored status that is not refused, last found the sides unreachable and has no
  // start yet, so a pass is marked once. A later record writes a status without the start at once,
  // because pass_started is an outcome key.
  if (!recorded || recorded->refused || recorded->reachable || recorded->pass_started) return;
  ItemStatus status = *recorded;
  status.pass_started = now;
  write(file_path(item), status);
}

void record_refused(RefusedItem const& item, TimePoint now) {
  // Only items with their own status file are recorded. Volumes come from the stored status alone,
  // and the refusal counts as one error, with its reason as the first error.
  if (!item.own_status_file) return;
  std::filesystem::path const path = file_path(item.name);
  ItemStatus status;
  status.source = item.source;
  status.target = item.target;
  std::optional<ItemStatus> const previous = stored(path, status.source, status.target);
  status.last_pass = now;
  carry_volumes(status, previous, {});
  if (previous) status.last_success = previous->last_success;
  // Both sides may be fine: reachability is not what stops it.
  status.reachable = true;
  status.errors = 1;
  status.first_error = fitted(item.reason);
  status.refused = true;
  store(path, previous, status);
}

}  // namespace KVO_Core::item_status
