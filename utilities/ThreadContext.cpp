/*
 * Keeps one ThreadContext per thread in a thread_local; workers get a trimmed copy via handed_on
 * and install it with a guard that restores the previous context on exit.
 */
#include "utilities/ThreadContext.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace Utilities {

namespace {

thread_local ThreadContext context;

}  // namespace

ThreadContext& ThreadContext::current() { return context; }

ThreadContext ThreadContext::handed_on() const {
  ThreadContext carried;
  carried.repeats_written = repeats_written;
  carried.staging_record = staging_record;
  return carried;
}

// Saves the whole previous context by value, so nested guards unwind correctly when destroyed in
// reverse order.
ThreadContextGuard::ThreadContextGuard(ThreadContext const& installed) : previous_(context) {
  context = installed;
}

ThreadContextGuard::~ThreadContextGuard() { context = previous_; }

namespace detail {

std::size_t reserve_thread_slot() {
  static std::atomic<std::size_t> taken{0};
  std::size_t const index = taken.fetch_add(1);
  // fetch_add gives each caller a distinct index; with SLOTS at 8, the ninth reservation gets
  // index 8 and aborts.
  if (index >= ThreadContext::SLOTS) {
    std::fputs("internal error: more thread channels than ThreadContext::SLOTS\n", stderr);
    std::abort();
  }
  return index;
}

}  // namespace detail

}  // namespace Utilities
