// The worker pool its owners share: each thread runs the owner's function for its whole life, in
// the context its owner hands on; every piece of work is taken once, and stopping ends workers
// that wait for work.
#include "core/sync/flow/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/run/RunContext.h"
#include "support/temp_dir.h"
#include "utilities/StagingRecord.h"

namespace {

TEST(WorkerPoolConcurrency, EachThreadRunsTheWholeLoopAndEveryPieceIsTakenOnce) {
  constexpr int pieces = 500;
  std::mutex mutex;
  std::deque<int> queue;  // under mutex, as is everything below
  std::vector<int> taken;
  std::set<std::thread::id> began;
  int ended = 0;
  KVO_Core::WorkerPool pool(mutex);
  auto const worker = [&] {
    std::unique_lock lock(mutex);
    began.insert(std::this_thread::get_id());
    for (;;) {
      int* const piece =
          pool.next(lock, [&]() -> int* { return queue.empty() ? nullptr : &queue.front(); });
      if (piece == nullptr) break;
      taken.push_back(*piece);
      queue.pop_front();
    }
    ++ended;
  };
  pool.start(3, worker);
  ASSERT_TRUE(pool.running());
  pool.start(3, worker);  // started once
  for (int i = 0; i < pieces; ++i) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(i);
    }
    if (i % 7 == 0) pool.wake();
  }
  pool.wake();
  // Every piece is taken before the stop: the pool ends only workers that wait for work.
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (queue.empty() && pool.idle() == 3) break;
    }
    std::this_thread::yield();
  }
  pool.stop();
  pool.stop();  // once is enough
  EXPECT_EQ(began.size(), 3u);
  EXPECT_EQ(ended, 3);
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(pieces));
  std::set<int> const distinct(taken.begin(), taken.end());
  EXPECT_EQ(distinct.size(), taken.size());
  pool.start(3, worker);  // a stopped pool starts nothing
  pool.stop();
  EXPECT_EQ(ended, 3);
}

// A worker notes in the record of the thread that started it, and one whose owner gives it a stop
// flag of its own goes on while no controller runs (which stops every other thread).
TEST(WorkerPoolConcurrency, WorkersActInTheContextTheirOwnerHandsOn) {
  namespace staging = Utilities::staging;
  test_support::TempDir dir;
  staging::Record record(dir / "record");
  staging::Using const noted(record);
  std::atomic<bool> const go_on{false};
  Utilities::ThreadContext told = Utilities::ThreadContext::current().handed_on();
  KVO_Core::RunContext::override_stop(told, go_on);
  struct Seen {
    staging::Record* record;
    bool stopping;
    bool operator==(Seen const&) const = default;
  };
  std::mutex mutex;
  std::vector<Seen> seen;  // under mutex
  auto const worker = [&] {
    std::lock_guard lock(mutex);
    seen.push_back({staging::current(), KVO_Core::RunContext::stopping()});
  };
  ASSERT_TRUE(KVO_Core::RunContext::stopping());
  {
    KVO_Core::WorkerPool pool(mutex);
    pool.start(2, worker);
  }
  {
    KVO_Core::WorkerPool pool(mutex);
    pool.start(1, worker, told);
  }
  {
    KVO_Core::WorkerPool pool(mutex);
    pool.start(1, worker, Utilities::ThreadContext{});
  }
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {&record, true}, {&record, true}, {&record, false}, {nullptr, true}}));
}

}  // namespace
