/*
 * start spawns threads that each hold copies of the worker and the context, and does nothing once
 * threads exist or the pool stopped. stop raises quit under the owner's mutex, wakes the waiters
 * in next and joins each joinable thread.
 */
#include "core/sync/flow/WorkerPool.h"

#include <system_error>

namespace KVO_Core {

void WorkerPool::start(unsigned count, std::function<void()> const& worker,
                       Utilities::ThreadContext const& context) {
  // quit_ is written on this thread alone.
  if (!threads_.empty() || quit_) return;
  try {
    for (unsigned i = 0; i < count; ++i)
      threads_.emplace_back([worker, context] {
        Utilities::ThreadContextGuard const acting(context);
        worker();
      });
  } catch (std::system_error const&) {
    // Fewer workers, or none.
  }
}

void WorkerPool::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so no worker between its check and its wait misses the wake.
    quit_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace KVO_Core
