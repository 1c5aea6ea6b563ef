// The line that shows a pass's progress on a terminal: a bar over the files and bytes the pass
// was counted to have, with the rate of the last seconds and the time that is left at that rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "frontend/ItemPass.h"

namespace frontend {

class ProgressBar {
 public:
  // What the counting pass planned: steps (copies, deletions, renames) and the bytes to move.
  ProgressBar(std::uint64_t files, std::uint64_t bytes);

  // Redraws the line on stdout; the pass's last call leaves it standing with a line feed.
  void draw(PassProgress const& progress);

 private:
  using Clock = std::chrono::steady_clock;
  struct Sample {
    Clock::time_point when;
    std::uint64_t bytes;
  };

  // Bytes per second over the last seconds; none before a second has passed.
  std::optional<std::uint64_t> rate(std::uint64_t bytes);
  // The line without its redrawing; the name of the current file only where `columns` (0: not
  // known) leave room for it.
  std::string line(PassProgress const& progress, std::size_t columns);

  std::uint64_t files_;
  std::uint64_t bytes_;
  std::deque<Sample> samples_;
};

}  // namespace frontend
