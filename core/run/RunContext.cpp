#include "core/run/RunContext.h"

#include "core/run/SyncReport.h"
#include "utilities/ThreadContext.h"
#include "utilities/Util.h"

namespace KVO_Core {

namespace {

Utilities::ThreadSlot<std::atomic<bool> const> const& own_stop() {
  static Utilities::ThreadSlot<std::atomic<bool> const> const slot;
  return slot;
}

}  // namespace

std::atomic<bool> RunContext::stop_{true};
std::atomic<ProgressSink*> RunContext::sink_{nullptr};

bool RunContext::stopping() {
  if (std::atomic<bool> const* own = own_stop().get()) return own->load();
  return stop_.load() || sync_abandoned();
}

RunContext::StopOverride::StopOverride(std::atomic<bool> const& flag)
    : previous_(own_stop().exchange(&flag)) {}

RunContext::StopOverride::~StopOverride() { own_stop().exchange(previous_); }

void RunContext::override_stop(Utilities::ThreadContext& context, std::atomic<bool> const& flag) {
  own_stop().exchange(&flag, context);
}

void RunContext::report_copied_bytes(std::uint64_t bytes) {
  if (ProgressSink* sink = sink_.load()) sink->copied_bytes(bytes);
}

void RunContext::set_progress_message(std::wstring const& text, std::wstring const& detail,
                                      std::uint64_t bytes) {
  if (ProgressSink* sink = sink_.load()) sink->progress_message(text, detail, bytes);
}

void RunContext::note(Utilities::LogLevel level, std::wstring const& text) {
  if (ProgressSink* sink = sink_.load())
    sink->note(level, Utilities::util::wstring_to_string(text));
}

void RunContext::report_handled(std::uint64_t files, std::uint64_t bytes) {
  if (ProgressSink* sink = sink_.load()) sink->handled(files, bytes);
}

ProgressSink* RunContext::set_progress_sink(ProgressSink* sink) { return sink_.exchange(sink); }

bool RunContext::has_progress_sink() { return sink_.load() != nullptr; }

void RunContext::set_stop(bool stop) { stop_.store(stop); }

}  // namespace KVO_Core
