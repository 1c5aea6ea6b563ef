// The scopes a thread opens around its lines: a batch written in one sync, lines diverted to
// another receiver, errors counted, and repeats written out in full.
#include <utility>

#include "utilities/Logging.h"
#include "utilities/ThreadContext.h"

namespace Utilities {

RepeatsWritten::RepeatsWritten()
    : previous_(std::exchange(ThreadContext::current().repeats_written, true)) {}

RepeatsWritten::~RepeatsWritten() { ThreadContext::current().repeats_written = previous_; }

RepeatsOfWork::RepeatsOfWork(std::set<std::string>& said)
    : previous_(std::exchange(ThreadContext::current().repeats_of_work, this)), said_(said) {}

RepeatsOfWork::~RepeatsOfWork() {
  ThreadContext::current().repeats_of_work = previous_;
  Logging& logger = Logging::instance();
  for (std::string const& text : said_)
    if (!saying_.contains(text)) logger.forget_repetition(text);
  said_ = std::move(saying_);
}

LinesDiverted::LinesDiverted(Divert divert)
    : previous_(std::exchange(ThreadContext::current().diverted_lines, this)),
      divert_(std::move(divert)) {}

LinesDiverted::~LinesDiverted() { ThreadContext::current().diverted_lines = previous_; }

ErrorLinesCounted::ErrorLinesCounted()
    : previous_(std::exchange(ThreadContext::current().counted_errors, this)) {}

ErrorLinesCounted::~ErrorLinesCounted() { ThreadContext::current().counted_errors = previous_; }

Logging::Batch::Batch(Logging& logger)
    : logger_(logger), previous_(ThreadContext::current().open_batch) {
  inner_ = previous_ != nullptr && &previous_->logger_ == &logger;
  if (!inner_) ThreadContext::current().open_batch = this;
}

Logging::Batch::~Batch() {
  if (inner_) return;
  // Closed first: what the mails log is written on its own.
  ThreadContext::current().open_batch = previous_;
  if (!lines_.empty()) logger_.commit(std::move(lines_));
  for (std::string const& line : fatal_) logger_.notify_fatal(line);
}

}  // namespace Utilities
