// Copies handed on by a walk once they are decided: a few worker threads read, stage and verify
// them while the walk compares and decides the next pairs, and the walk takes them back in the
// order it handed them and publishes them itself (places, records, logs), the lines of the copies
// that are ready together written with one sync. A worker never reports or touches the state; what
// it would log is held and logged at publication, before the copy's own lines. While copies are
// under way, the walk's own Info and Debug lines wait behind the newest of them, and a Warning or
// worse (which may come with a report) first publishes them all: the log and the report read line
// for line as those of a walk that copies one file at a time; what a copy reports while it is
// staged joins the walk's report at its publication. Each worker has SSH sessions and an HTTP
// handle of its own, so remote copies run at once too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/run/SyncReport.h"
#include "core/sync/flow/WorkerPool.h"
#include "core/sync/transfer/HandedCopy.h"
#include "utilities/Logging.h"
#include "utilities/StagingRecord.h"
#include "utilities/ThreadContext.h"

namespace KVO_Core {

class CopyPipeline {
 public:
  // On the walk's thread, in the order the copies were handed on: places a staged copy and tells
  // of it; throws nothing.
  using Publish = std::function<void(HandedCopy&)>;

  struct Options {
    unsigned workers = 4;
    // Copies under way at most. Small files come faster than a worker wakes: with fewer, the
    // walk keeps waiting for the oldest one (a first copy of 10,000 small files took twice as
    // long at 64). Each costs a few KiB while it waits.
    std::size_t files = 256;
    std::uint64_t bytes = 64ull << 20;  // and their bytes; a larger copy is under way alone
  };

  // Made, used and ended on the walk's thread: its workers note their staging files in that
  // thread's staging record, and stop copying once that thread's run is stopping.
  CopyPipeline(Options options, Publish publish);
  // Publishes what is under way, then ends the workers.
  ~CopyPipeline();
  CopyPipeline(CopyPipeline const&) = delete;
  CopyPipeline& operator=(CopyPipeline const&) = delete;

  // Takes the copy on once the oldest copies are published as far as the bounds need.
  void hand(HandedCopy copy);
  // Publishes every copy under way, waiting for those not staged yet.
  void drain();
  // A copy under way touches that size (HandedCopy::touches_size).
  bool touches_size(std::uint64_t size) const;

 private:
  enum class State : int { Waiting, Staging, Staged };
  struct Entry {
    std::optional<HandedCopy> copy;
    std::uint64_t bytes = 0;
    State state = State::Waiting;
    std::vector<Utilities::LogMessage> lines;  // held while it was staged
    SyncReport report;                         // what it reported while it was staged
    std::exception_ptr thrown;
    std::vector<Utilities::LogMessage> after;  // the walk's, logged after it was handed on
  };

  void work();
  // The oldest copy no worker has taken; null when none.
  Entry* next_waiting();
  // Waits for the oldest copy, then publishes it and the staged ones right after it.
  void publish_oldest();
  // Workers stop copying once the walk's run is stopping.
  void pass_on_stop();
  // The walk's lines while copies are under way: true when they wait behind the newest.
  bool divert(std::span<Utilities::LogMessage const> lines);

  Options const options_;
  Publish const publish_;
  Utilities::staging::Record* const record_;
  std::atomic<bool> stop_{false};
  // What a worker installs: the walk thread's, with the stop the walk passes on.
  Utilities::ThreadContext workers_context_;
  mutable std::mutex mutex_;
  std::condition_variable staged_;  // the walk waits for the oldest copy
  std::deque<Entry> queue_;         // in the order handed on
  std::uint64_t bytes_ = 0;         // of the copies in queue_
  std::size_t waiting_ = 0;         // copies no worker has taken
  bool publishing_ = false;         // walk's thread only
  bool alone_ = false;              // walk's thread only: copies are made there from now on
  // Walk's thread only: a copy published here gave the pass up; the walk went on deciding after
  // it, so nothing it decided from then on is made or told.
  bool given_up_ = false;
  WorkerPool workers_{mutex_};
  Utilities::LinesDiverted walk_lines_;
};

}  // namespace KVO_Core
