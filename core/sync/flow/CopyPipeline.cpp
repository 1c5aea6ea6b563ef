#include "core/sync/flow/CopyPipeline.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/remote/SshSessionScope.h"
#include "core/run/RunContext.h"
#include "core/run/SyncReport.h"
#include "core/versions/MadeVersions.h"

namespace KVO_Core {

namespace {

// How often the walk, waiting for a copy, looks whether its run is stopping.
constexpr std::chrono::milliseconds STOP_LOOK{20};
// Idle workers are woken once this many copies wait, or when the walk waits for one: a wake-up
// for every copy costs the walk more than a small copy.
constexpr std::size_t WAKE_AFTER = 8;

}  // namespace

CopyPipeline::CopyPipeline(Options options, Publish publish)
    : options_(options),
      publish_(std::move(publish)),
      record_(Utilities::staging::current()),
      workers_context_(Utilities::ThreadContext::current().handed_on()),
      walk_lines_([this](std::span<Utilities::LogMessage const> lines) { return divert(lines); }) {
  RunContext::override_stop(workers_context_, stop_);
  generations::hand_on_made_versions(workers_context_);
}

CopyPipeline::~CopyPipeline() {
  try {
    drain();
  } catch (std::exception const& e) {
    // What the copies still queued staged is removed with them; their destinations stay.
    Utilities::log_at(Utilities::LogLevel::Error, std::string(e.what()));
  } catch (...) {
    Utilities::log_at(Utilities::LogLevel::Error, std::string("copy pipeline: unknown failure"));
  }
  workers_.stop();
}

void CopyPipeline::hand(HandedCopy copy) {
  std::uint64_t const bytes = copy.bytes;
  pass_on_stop();
  // The walk's thread alone adds and removes entries: it may look at the queue unlocked.
  while (!queue_.empty() && (queue_.size() >= options_.files || bytes_ + bytes > options_.bytes))
    publish_oldest();
  // A copy decided after the one that gave the pass up is not made.
  if (given_up_ && copy.withdraw()) return;
  if (alone_)
    drain();
  else
    workers_.start(
        options_.workers, [this] { work(); }, workers_context_);
  if (alone_ || !workers_.running()) {
    // No thread could be started, or a worker could not reach a side: the copy is made here
    // and now, as without a pipeline.
    copy.stage();
    publish_(copy);
    return;
  }
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    Entry& entry = queue_.emplace_back();
    entry.copy.emplace(std::move(copy));
    entry.bytes = bytes;
    bytes_ += bytes;
    ++waiting_;
    wake = workers_.idle() > 0 && waiting_ >= std::min(WAKE_AFTER, options_.files);
  }
  if (wake) workers_.wake();
}

void CopyPipeline::drain() {
  // A line logged while publishing belongs to a copy before those still queued.
  if (publishing_) return;
  while (!queue_.empty()) publish_oldest();
}

bool CopyPipeline::touches_size(std::uint64_t size) const {
  for (Entry const& entry : queue_)
    if (entry.copy && entry.copy->touches_size(size)) return true;
  return false;
}

CopyPipeline::Entry* CopyPipeline::next_waiting() {
  // Copies are taken in the order handed on, so those not taken yet are the newest.
  return waiting_ == 0 ? nullptr : &queue_[queue_.size() - waiting_];
}

void CopyPipeline::work() {
  SshSessionScope const sessions;
  std::unique_lock lock(mutex_);
  for (;;) {
    Entry* const entry = workers_.next(lock, [this] { return next_waiting(); });
    if (entry == nullptr) return;
    entry->state = State::Staging;
    --waiting_;
    HandedCopy& copy = *entry->copy;
    lock.unlock();
    std::vector<Utilities::LogMessage> lines;
    SyncReport report;
    std::exception_ptr thrown;
    {
      SyncReportGuard const reported(&report);
      Utilities::LinesDiverted const held([&](std::span<Utilities::LogMessage const> more) {
        lines.insert(lines.end(), more.begin(), more.end());
        return true;
      });
      try {
        copy.stage();
      } catch (...) {
        thrown = std::current_exception();
      }
    }
    lock.lock();
    entry->lines = std::move(lines);
    entry->report = std::move(report);
    entry->thrown = thrown;
    entry->state = State::Staged;
    staged_.notify_all();
  }
}

void CopyPipeline::publish_oldest() {
  std::vector<Entry> ready;
  {
    std::unique_lock lock(mutex_);
    while (queue_.front().state != State::Staged) {
      if (waiting_ > 0 && workers_.idle() > 0) workers_.wake();
      staged_.wait_for(lock, STOP_LOOK);
      lock.unlock();
      pass_on_stop();
      lock.lock();
    }
    while (!queue_.empty() && queue_.front().state == State::Staged) {
      bytes_ -= queue_.front().bytes;
      ready.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  Utilities::Logging& logger = Utilities::Logging::instance();
  publishing_ = true;
  struct Done {
    bool& publishing;
    ~Done() { publishing = false; }
  } const done{publishing_};
  Utilities::Logging::Batch const together(logger);
  Utilities::staging::Record::Clears const cleared(record_);
  for (Entry& entry : ready) {
    // A pass given up by a copy ends where a pass of one copy at a time would have ended: nothing
    // the walk went on to decide, and no copy after that one, is told of or placed.
    if (given_up_ && entry.copy->withdraw()) {
      entry.copy.reset();
      continue;
    }
    bool const abandoned_before = sync_abandoned();
    if (!entry.thrown && entry.copy->stage_again_here()) {
      alone_ = true;
      entry.copy->stage();
    } else {
      logger.log_lines(entry.lines);
      if (SyncReport* report = current_report()) report->take(entry.report);
      if (entry.thrown) std::rethrow_exception(entry.thrown);
    }
    publish_(*entry.copy);
    entry.copy.reset();
    given_up_ = given_up_ || (!abandoned_before && sync_abandoned());
    if (!given_up_) logger.log_lines(entry.after);
  }
}

bool CopyPipeline::divert(std::span<Utilities::LogMessage const> lines) {
  if (publishing_ || queue_.empty()) return false;
  // Lines of decisions made after a copy that gave the pass up are not written.
  if (given_up_) return true;
  for (Utilities::LogMessage const& line : lines)
    if (static_cast<int>(line.level) >= static_cast<int>(Utilities::LogLevel::Warning)) {
      drain();
      return given_up_;
    }
  std::lock_guard lock(mutex_);
  std::vector<Utilities::LogMessage>& after = queue_.back().after;
  after.insert(after.end(), lines.begin(), lines.end());
  return true;
}

void CopyPipeline::pass_on_stop() {
  if (!stop_.load() && RunContext::stopping()) stop_.store(true);
}

}  // namespace KVO_Core
