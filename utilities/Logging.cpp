/*
 * Implements the process-wide logger. Each log overload checks the level before it builds any
 * text. accept then runs the messages through the thread's open scopes (repeat tracking,
 * diversion, error counting), formats each line, collects it, and filters repeats. The written
 * lines go either into the thread's open Batch for this logger or straight to commit, and fatal
 * lines are mailed after that. mutex_ guards the settings, the repetition table and the
 * collection, and it is let go before translating, committing or mailing, since each of those may
 * log.
 */
#include "utilities/Logging.h"

#include <algorithm>
#include <utility>

#include "utilities/EscapedText.h"
#include "utilities/ThreadContext.h"
#include "utilities/Translation.h"
#include "utilities/Util.h"

namespace Utilities {

namespace {

// A line of Warning or above that repeats is written at most once per 30 minutes; the same window
// limits fatal-error mails with the same text.
constexpr auto REPEAT_WINDOW = std::chrono::seconds(1800);
// The table is only pruned once it reaches 256 entries; if pruning leaves it still that full, all
// entries are dropped.
constexpr std::size_t REPETITION_TABLE_LIMIT = 256;
// At most 200 messages are collected; later ones are silently left out until the collection is
// taken or restarted.
constexpr std::size_t COLLECT_LIMIT = 200;

// Guards re-creating the logger after its destruction at process exit.
std::mutex recreate_mutex;

// Compares levels by their enum values; every "at least Warning" or "at least Info" test below
// relies on this order.
bool at_least(LogLevel level, LogLevel threshold) {
  return static_cast<int>(level) >= static_cast<int>(threshold);
}

}  // namespace

std::unique_ptr<Logging> Logging::instance_;
std::once_flag Logging::init_instance_flag_;

void Logging::init_singleton() { instance_.reset(new Logging); }

// The first call creates the logger once. If instance_ is empty again later, a new logger is built
// under recreate_mutex, with the check repeated inside so that only one thread builds it.
Logging& Logging::instance() {
  std::call_once(init_instance_flag_, init_singleton);
  if (!instance_) {
    std::lock_guard lock(recreate_mutex);
    if (!instance_) instance_.reset(new Logging);
  }
  return *instance_;
}

Logging::Logging()
    : log_file_path_(get_default_log_file_path()), clock_([] { return Clock::now(); }) {}

// Closing under the lock writes and syncs any lines still queued before the descriptor goes.
Logging::~Logging() {
  std::lock_guard lock(mutex_);
  close_file_locked();
}

// Every overload tests the level before it builds the text: most Debug lines are dropped.
void Logging::log(LogLevel level, std::wstring const& text) {
  if (wanted(level)) accept(level, util::wstring_to_string(text));
}
void Logging::log(LogLevel level, std::string const& text) {
  if (wanted(level)) accept(level, text);
}
void Logging::log(LogLevel level, std::string const& a, std::string const& b) {
  if (wanted(level)) accept(level, a + b);
}
void Logging::log(LogLevel level, std::string const& text, bool value) {
  if (wanted(level)) accept(level, text + (value ? "true" : "false"));
}
void Logging::log(LogLevel level, std::string const& a, char const* b) {
  if (wanted(level)) accept(level, a + (b ? b : ""));
}
// The time is written as whole seconds since the clock's epoch, with sub-seconds cut off.
void Logging::log(LogLevel level, std::string const& text, Clock::time_point when) {
  if (!wanted(level)) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch());
  accept(level, text + std::to_string(seconds.count()));
}
void Logging::log(LogLevel level, std::wstring const& a, std::wstring const& b) {
  if (wanted(level)) accept(level, util::wstring_to_string(a) + " " + util::wstring_to_string(b));
}
void Logging::log(LogLevel level, std::wstring const& a, std::string const& b) {
  if (wanted(level)) accept(level, util::wstring_to_string(a) + " " + b);
}
void Logging::log(LogLevel level, std::wstring const& a, std::wstring const& b,
                  std::wstring const& c) {
  if (!wanted(level)) return;
  accept(level, util::wstring_to_string(a) + " " + util::wstring_to_string(b) + " " +
                    util::wstring_to_string(c));
}
void Logging::log(LogLevel level, std::wstring const& a, std::wstring const& b,
                  std::wstring const& c, std::wstring const& d) {
  if (!wanted(level)) return;
  accept(level, util::wstring_to_string(a) + " " + util::wstring_to_string(b) + " " +
                    util::wstring_to_string(c) + " " + util::wstring_to_string(d));
}

bool Logging::wanted(LogLevel level) {
  return level != LogLevel::None && should_log(level);  // None is a threshold only
}

// The kept messages go through accept together, so their lines share one commit and one sync.
void Logging::log_lines(std::span<LogMessage const> messages) {
  std::vector<LogMessage> kept;
  for (LogMessage const& message : messages)
    if (wanted(message.level)) kept.push_back(message);
  accept(kept);
}

void Logging::accept(LogLevel level, std::string const& text) {
  LogMessage const message{level, text};
  accept(std::span(&message, 1));
}

void Logging::accept(std::span<LogMessage const> messages) {
  if (messages.empty()) return;
  ThreadContext& context = ThreadContext::current();
  // Warning-or-above texts are recorded before any diversion. When the RepeatsOfWork scope ends,
  // its destructor forgets the repetitions of texts that were not said again.
  if (RepeatsOfWork* const work = context.repeats_of_work)
    for (LogMessage const& message : messages)
      if (at_least(message.level, LogLevel::Warning)) work->saying_.insert(message.text);
  // running_ stops re-entry: lines logged by divert_ itself skip the diversion. Done clears the
  // flag even if divert_ throws. When divert_ returns true, the messages are neither counted nor
  // written.
  if (context.diverted_lines && !context.diverted_lines->running_) {
    LinesDiverted& diverted = *context.diverted_lines;
    diverted.running_ = true;
    struct Done {
      bool& running;
      ~Done() { running = false; }
    } const done{diverted.running_};
    if (diverted.divert_(messages)) return;
  }
  // The post-increment makes only the first Error-or-above message of the scope set first_.
  if (ErrorLinesCounted* const counted_errors = context.counted_errors)
    for (LogMessage const& message : messages)
      if (message.level >= LogLevel::Error && counted_errors->count_++ == 0)
        counted_errors->first_ = message.text;
  std::string lines;
  std::vector<std::string> fatal;
  for (LogMessage const& message : messages) {
    // Names from a server or another user go into lines as they are: escaped, none can end the
    // line early and write one of its own.
    std::string line = head(message.level) + escaped_text(message.text) + "\n";
    // Collecting happens before the threshold and repeat filters, so collected messages include
    // Info lines below the threshold and suppressed repeats.
    collect(message.level, line);
    if (message.level == LogLevel::FatalError) fatal.push_back(line);
    if (auto written = file_line(message.level, std::move(line))) lines += *written;
  }
  // A batch opened for another logger is ignored. For this logger, the lines and the fatal notices
  // wait for the Batch's destructor.
  if (Batch* const open_batch = context.open_batch; open_batch && &open_batch->logger_ == this) {
    open_batch->lines_ += lines;
    open_batch->fatal_.insert(open_batch->fatal_.end(), fatal.begin(), fatal.end());
    return;
  }
  // The lines are committed before any mail, so a fatal line is on disk first. Mail failures are
  // logged afterwards at Error or Warning, not at FatalError.
  if (!lines.empty()) commit(std::move(lines));
  for (std::string const& line : fatal) notify_fatal(line);
}

// The tag is read under the lock; the timestamp and level name are added without it.
std::string Logging::head(LogLevel level) {
  char tag;
  {
    std::lock_guard lock(mutex_);
    tag = origin_tag_;
  }
  return timestamp() + ' ' + tag + ' ' + log_level_str(level) + '\t';
}

void Logging::collect(LogLevel level, std::string const& line) {
  std::lock_guard lock(mutex_);
  if (!collecting_ || !at_least(level, LogLevel::Info) || collected_.size() >= COLLECT_LIMIT)
    return;
  std::string text = error_text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  collected_.push_back({level, std::move(text)});
}

// Returns nullopt when the level is below the threshold or the line is a suppressed repeat.
std::optional<std::string> Logging::file_line(LogLevel level, std::string line) {
  int suppressed = 0;
  {
    std::lock_guard lock(mutex_);
    if (!at_least(level, threshold_)) return std::nullopt;
    if (at_least(level, LogLevel::Warning) && !ThreadContext::current().repeats_written) {
      auto [verdict, count] = report_again(line);
      if (verdict == Verdict::Suppress) return std::nullopt;
      suppressed = count;
    }
  }
  // The count is only nonzero when a repeated line is written again after its window; the note
  // goes in before the line's final LF.
  if (suppressed == 0) return line;
  // The note is translated without the lock: a missing translation is itself logged.
  std::string note =
      " " + translation::translate_utf8("log_message_repeated", {std::to_string(suppressed)});
  line.insert(line.size() - 1, note);
  return line;
}

// The window runs from the last write, not the last sighting. Trace: first seen at t0, write 0;
// seen at t0+10 min, suppressed with count 1; seen at t0+31 min, written with count 1, and the
// window restarts from t0+31 min.
std::pair<Logging::Verdict, int> Logging::report_again(std::string const& line) {
  auto t = now();
  forget_expired_repetitions(t);
  auto [it, inserted] = repetitions_.try_emplace(error_text(line), Repetition{t, 0});
  if (inserted) return {Verdict::Write, 0};
  Repetition& r = it->second;
  if (t - r.last_written < REPEAT_WINDOW) {
    ++r.count;
    return {Verdict::Suppress, 0};
  }
  int count = r.count;
  r.last_written = t;
  r.count = 0;
  return {Verdict::Write, count};
}

void Logging::forget_repetition(std::string const& text) {
  std::lock_guard lock(mutex_);
  // Keyed as report_again keys a line: its escaped text and line feed.
  repetitions_.erase(escaped_text(text) + "\n");
}

void Logging::forget_expired_repetitions(Clock::time_point t) {
  if (repetitions_.size() < REPETITION_TABLE_LIMIT) return;
  std::erase_if(repetitions_,
                [&](auto const& entry) { return t - entry.second.last_written >= REPEAT_WINDOW; });
  if (repetitions_.size() >= REPETITION_TABLE_LIMIT) repetitions_.clear();
}

// Mailing needs a server, a sender, an active notify address and notify_again's consent; a failed
// or unencrypted send is logged.
void Logging::notify_fatal(std::string const& line) {
  SmtpAccount account = email_.smtp_account();
  if (account.server.empty() || account.from.empty()) return;
  std::wstring to = email_.notify_address();
  if (!email_.notify_active() || to.empty()) return;
  if (!notify_again(error_text(line))) return;
  MailResult result =
      send_mail(account, to, translation::translate("fatal_error_mail_subject"), line);
  if (!result.error.empty()) {
    log(LogLevel::Error,
        translation::translate_utf8("notification_failed", {util::wstring_to_string(to)}),
        result.error);
  } else if (result.sent_unencrypted) {
    log(LogLevel::Warning,
        translation::translate_utf8("smtp_unencrypted", {util::wstring_to_string(account.server)}));
  }
}

// Off by setting, or the same text within 30 minutes of the last mail, gives false. A different
// text always goes through and becomes the new last text.
bool Logging::notify_again(std::string const& text) {
  std::lock_guard lock(mutex_);
  if (!fatal_mail_) return false;
  auto t = now();
  if (last_fatal_time_ && text == last_fatal_text_ && t - *last_fatal_time_ < REPEAT_WINDOW)
    return false;
  last_fatal_text_ = text;
  last_fatal_time_ = t;
  return true;
}

Logging::Clock::time_point Logging::now() const { return clock_(); }

void Logging::set_before_sync(std::function<void()> hook) {
  std::lock_guard io(io_mutex_);
  before_sync_ = std::move(hook);
}

// Zeroing last_replaced_check_ makes the next follow_replaced_file check the file at once under
// the new clock.
void Logging::set_clock(ClockSource clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
  last_replaced_check_ = {};
}

LogLevel Logging::get_log_level() {
  std::lock_guard lock(mutex_);
  return threshold_;
}
void Logging::set_log_level(LogLevel level) {
  std::lock_guard lock(mutex_);
  threshold_ = level;
}
void Logging::set_origin_tag(char tag) {
  std::lock_guard lock(mutex_);
  origin_tag_ = tag;
}
void Logging::set_fatal_mail(bool on) {
  std::lock_guard lock(mutex_);
  fatal_mail_ = on;
}
std::uint16_t Logging::retention_days() {
  std::lock_guard lock(mutex_);
  return retention_days_;
}
void Logging::set_retention_days(std::uint16_t days) {
  std::lock_guard lock(mutex_);
  retention_days_ = days;
}
std::wstring Logging::get_log_file_path_name() {
  std::lock_guard lock(mutex_);
  return log_file_path_;
}
// The old file is closed (its queued lines written) before the switch. The repetition table is
// cleared so the first lines of the new file are not suppressed, and a refusal of the new path is
// reported again.
void Logging::set_log_file_path_name(std::wstring const& path) {
  std::lock_guard lock(mutex_);
  if (path == log_file_path_) return;
  close_file_locked();
  log_file_path_ = path;
  refused_said_ = false;
  repetitions_.clear();
  open_file_locked();
}
std::wstring Logging::get_editor_path_name() {
  std::lock_guard lock(mutex_);
  return editor_path_;
}
void Logging::set_editor_path_name(std::wstring const& path) {
  std::lock_guard lock(mutex_);
  if (path != editor_path_) editor_path_ = path;
}

// Matches the wide name character by character against the names up to FatalError's index; any
// other name gives Error.
LogLevel Logging::get_from_string(std::wstring_view name) {
  for (int i = 0; i <= static_cast<int>(LogLevel::FatalError); ++i) {
    std::string_view known = LOG_LEVEL_NAMES[i];
    if (name.size() == known.size() && std::equal(name.begin(), name.end(), known.begin()))
      return static_cast<LogLevel>(i);
  }
  return LogLevel::Error;
}

// A value outside the names table gives an empty string.
char const* Logging::log_level_str(LogLevel level) {
  int i = static_cast<int>(level);
  return i >= 0 && i <= static_cast<int>(LogLevel::None) ? LOG_LEVEL_NAMES[i] : "";
}

// While the caller holds this lock, lines logged by other threads wait at mutex_.
std::unique_lock<std::mutex> Logging::lock() { return std::unique_lock(mutex_); }

// Turning collection on discards earlier messages; turning it off keeps them for
// take_collected_messages.
void Logging::collect_messages(bool on) {
  std::lock_guard lock(mutex_);
  collecting_ = on;
  if (on) collected_.clear();
}

// clear after the move leaves collected_ certainly empty, whatever state the move left it in.
std::vector<LogMessage> Logging::take_collected_messages() {
  std::lock_guard lock(mutex_);
  std::vector<LogMessage> out = std::move(collected_);
  collected_.clear();
  return out;
}

// While collecting, Info and above pass even below the threshold, so collect sees them; file_line
// still applies the threshold for the file.
bool Logging::should_log(LogLevel level) {
  std::lock_guard lock(mutex_);
  return at_least(level, threshold_) || (collecting_ && at_least(level, LogLevel::Info));
}

}  // namespace Utilities
