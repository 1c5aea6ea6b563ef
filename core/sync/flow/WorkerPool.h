// A few worker threads of one owner (the copy pipeline, the read-ahead): the pool starts them,
// lets them wait for work and ends them; the owner keeps its queue, its order and its bounds,
// guarded by its own mutex, which the pool shares. Each thread runs the owner's worker function
// from its start to its end, in the context the owner's thread hands on: what else a worker needs
// for its whole life (a session) is made at the top of that function and goes when it returns.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "utilities/ThreadContext.h"

namespace KVO_Core {

class WorkerPool {
 public:
  // `mutex` guards the owner's queue; it must outlive the pool.
  explicit WorkerPool(std::mutex& mutex) : mutex_(mutex) {}
  // Stops the workers unless the owner did.
  ~WorkerPool() { stop(); }
  WorkerPool(WorkerPool const&) = delete;
  WorkerPool& operator=(WorkerPool const&) = delete;

  // The owner's thread alone starts, asks and stops the pool.
  //
  // Starts `count` threads that each install a copy of `context` and run `worker` until it
  // returns; does nothing once some thread runs or the pool stopped. Fewer threads, or none, when
  // the system refuses more: the owner then does itself what no worker takes.
  void start(
      unsigned count, std::function<void()> const& worker,
      Utilities::ThreadContext const& context = Utilities::ThreadContext::current().handed_on());
  // Some worker thread was started.
  bool running() const { return !threads_.empty(); }
  // Has every worker end once it waits for work (next), and joins them; the owner's mutex must
  // not be held. The owner stops the pool before its members that the workers use go.
  void stop();

  // In a worker, with the owner's mutex held by `lock`: the first work that `find` gives (it is
  // asked under the lock, again after each wake), waiting in between; null once the pool stops.
  template <typename Find>
  auto next(std::unique_lock<std::mutex>& lock, Find const& find) -> decltype(find());
  // Wakes the waiting workers to ask for work again.
  void wake() { work_.notify_all(); }
  // Workers waiting for work; with the owner's mutex held.
  unsigned idle() const { return idle_; }

 private:
  std::mutex& mutex_;
  std::condition_variable work_;
  bool quit_ = false;  // under mutex_
  unsigned idle_ = 0;  // under mutex_
  std::vector<std::thread> threads_;
};

template <typename Find>
auto WorkerPool::next(std::unique_lock<std::mutex>& lock, Find const& find) -> decltype(find()) {
  decltype(find()) work = nullptr;
  while (!quit_ && (work = find()) == nullptr) {
    ++idle_;
    work_.wait(lock);
    --idle_;
  }
  return work;
}

}  // namespace KVO_Core
