/*
 * Rewrites one progress line in place on the terminal. draw asks the terminal for its width, has
 * line build the text, and cuts it one column short of that width. line clamps the reported files
 * and bytes to the totals given at construction and fills a 24-cell bar by bytes, or by files when
 * no bytes were counted. Each draw before the last adds a timestamped sample to samples_, and rate
 * derives bytes per second and the time left from those samples.
 */
#include "frontend/ProgressBar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "frontend/Command.h"
#include "frontend/Units.h"

namespace frontend {

namespace {

constexpr std::size_t BAR_WIDTH = 24;
constexpr auto RATE_WINDOW = std::chrono::seconds(10);
constexpr auto RATE_LEAST = std::chrono::seconds(1);

std::size_t columns_of_terminal() {
  winsize size{};
  // Fails when stdout is no terminal; 0 then means the width is not known.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

// Columns that UTF-8 text takes: one per character.
std::size_t width_of(std::string const& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    // Counts every byte that is not a continuation byte (10xxxxxx), so "é" takes two bytes and
    // counts as one.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The last `width` characters of the text, "..." first when it had more.
std::string tail_of(std::string const& text, std::size_t width) {
  if (width_of(text) <= width) return text;
  if (width <= 3) return {};
  std::size_t start = text.size();
  // Walks back counting lead bytes, so the cut falls on a character's start; e.g. "abcdefgh" at
  // width 6 keeps 3 and gives "...fgh".
  for (std::size_t kept = 0; kept < width - 3 && start > 0;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
  }
  return "..." + text.substr(start);
}

// The first `width` characters of the text.
std::string head_of(std::string const& text, std::size_t width) {
  std::size_t end = 0;
  for (std::size_t kept = 0; end < text.size(); ++end) {
    // Stops at the lead byte of character width+1, so the last kept character keeps its
    // continuation bytes; "abcdef" at width 3 gives "abc".
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && kept++ == width) break;
  }
  return text.substr(0, end);
}

// "0:42", "12:05", "3:07:40".
std::string duration_text(std::uint64_t seconds) {
  char text[32];
  if (seconds < 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

}  // namespace

ProgressBar::ProgressBar(std::uint64_t files, std::uint64_t bytes) : files_(files), bytes_(bytes) {}

std::optional<std::uint64_t> ProgressBar::rate(std::uint64_t bytes) {
  Clock::time_point const now = Clock::now();
  samples_.push_back({now, bytes});
  while (samples_.size() > 2 && now - samples_[1].when >= RATE_WINDOW) samples_.pop_front();
  auto const span = now - samples_.front().when;
  if (span < RATE_LEAST || bytes < samples_.front().bytes) return std::nullopt;
  auto const millis = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  // A span here holds at least 1000 ms, so the divisor is never zero; 50,000,000 bytes over 2500
  // ms give 20,000,000 per second.
  return (bytes - samples_.front().bytes) * 1000 / static_cast<std::uint64_t>(millis);
}

std::string ProgressBar::line(PassProgress const& progress, std::size_t columns) {
  // The pass may do more than its count found: what changed in between.
  std::uint64_t const files = std::min(progress.files, files_);
  std::uint64_t const bytes = std::min(progress.bytes, bytes_);
  // Full when both totals are zero; otherwise 30 of 120 bytes, for example, fill 30*24/120 = 6
  // cells.
  std::size_t filled = BAR_WIDTH;
  if (bytes_ > 0)
    filled = static_cast<std::size_t>(bytes * BAR_WIDTH / bytes_);
  else if (files_ > 0)
    filled = static_cast<std::size_t>(files * BAR_WIDTH / files_);
  std::string text = frontend::text_n("fe_progress_files", files_, {std::to_string(files)}) + " [" +
                     std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "] " +
                     frontend::text("fe_progress_of", {size_text(bytes), size_text(bytes_)});
  std::optional<std::uint64_t> const per_second =
      progress.ended ? std::nullopt : rate(progress.bytes);
  if (per_second) {
    text += "  " + frontend::text("fe_progress_rate", {size_text(*per_second)});
    // Time left rounds up: 1000 bytes at 300 a second give (1000+299)/300 = 4 seconds.
    if (*per_second > 0 && bytes < bytes_)
      text +=
          "  " + frontend::text("fe_progress_left",
                                {duration_text((bytes_ - bytes + *per_second - 1) / *per_second)});
  }
  std::string const name = printable(progress.detail.empty() ? progress.text : progress.detail);
  std::size_t const used = width_of(text) + 2;
  // The name needs more than 10 free columns when the width is known, and takes at most 40
  // columns, one column being kept back.
  if (!name.empty() && !progress.ended && (columns == 0 || columns > used + 10))
    text += "  " + tail_of(name, columns == 0 ? 40 : std::min<std::size_t>(40, columns - used - 1));
  return text;
}

void ProgressBar::draw(PassProgress const& progress) {
  std::size_t const columns = columns_of_terminal();
  std::string text = line(progress, columns);
  // A line longer than the terminal wraps, and the next redraw would start on its last row.
  if (columns > 0 && width_of(text) >= columns) text = head_of(text, columns - 1);
  // A carriage return and ESC[K clear what the previous, possibly longer line left before the new
  // text is written.
  std::printf("\r\033[K%s%s", text.c_str(), progress.ended ? "\n" : "");
  std::fflush(stdout);
}

}  // namespace frontend
