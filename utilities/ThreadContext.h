// What the code below a thread's entry point reaches without being handed it: the thread's own
// channels (where its log lines go, the staging record its copies note in, its own stop flag,
// ...), held together in one value per thread. A worker that acts for another thread takes that
// thread's context as a copy (handed_on) and installs it with one guard.
//
// The channels of utilities are fields; a module above keeps its channel in a ThreadSlot that only
// it can name, so this file needs none of their types.
#pragma once

#include <array>
#include <cstddef>

#include "utilities/Logging.h"

namespace Utilities {

namespace staging {
class Record;
}  // namespace staging

class ThreadContext {
 public:
  // At most this many slots for the modules above.
  static constexpr std::size_t SLOTS = 8;

  // The calling thread's context; empty on a thread that installed none. Its channels' own
  // scopes change it in place and put back what they found.
  static ThreadContext& current();

  // What a thread working for this one carries: the staging record and the writing of repeats.
  // Not what lives on this thread's own stack (diverted lines, an open batch, counted errors) and
  // nothing of the modules above: the worker sets up its own of these.
  ThreadContext handed_on() const;

  // Logging: the innermost LinesDiverted, the open Batch, the innermost ErrorLinesCounted,
  // whether repeated warnings are written, and the innermost RepeatsOfWork.
  LinesDiverted* diverted_lines = nullptr;
  Logging::Batch* open_batch = nullptr;
  ErrorLinesCounted* counted_errors = nullptr;
  bool repeats_written = false;
  RepeatsOfWork* repeats_of_work = nullptr;
  // Translation: a missing translation is being reported (its own line must not report again).
  bool reporting_missing = false;
  // StagingRecord: the record copies note their staging names in.
  staging::Record* staging_record = nullptr;

 private:
  template <typename T>
  friend class ThreadSlot;
  std::array<void*, SLOTS> slots_{};
};

// Makes a context the calling thread's for the guard's life; the one before comes back after.
class ThreadContextGuard {
 public:
  explicit ThreadContextGuard(ThreadContext const& context);
  ~ThreadContextGuard();
  ThreadContextGuard(ThreadContextGuard const&) = delete;
  ThreadContextGuard& operator=(ThreadContextGuard const&) = delete;

 private:
  ThreadContext previous_;
};

namespace detail {
// The next free slot's index; aborts once every slot is taken.
std::size_t reserve_thread_slot();
}  // namespace detail

// One module's channel of pointer type T* in every context. The owner keeps the one ThreadSlot of
// its channel to itself (a function-local static: it is ready before any use).
template <typename T>
class ThreadSlot {
 public:
  ThreadSlot() : index_(detail::reserve_thread_slot()) {}
  ThreadSlot(ThreadSlot const&) = delete;
  ThreadSlot& operator=(ThreadSlot const&) = delete;

  T* get(ThreadContext const& context = ThreadContext::current()) const {
    return static_cast<T*>(context.slots_[index_]);
  }
  // Sets the slot and gives what it held.
  T* exchange(T* value, ThreadContext& context = ThreadContext::current()) const {
    T* const previous = get(context);
    context.slots_[index_] = const_cast<void*>(static_cast<void const*>(value));
    return previous;
  }

 private:
  std::size_t index_;
};

}  // namespace Utilities
