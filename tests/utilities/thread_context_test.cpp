// A thread's channels in one context: a worker that installs what another thread hands on notes
// in that thread's staging record and writes repeats as it does, but its lines are its own (not
// diverted, batched or counted there); a guard puts back what it found; a module's slot is apart
// from every other one and stays with its thread.
#include "utilities/ThreadContext.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utilities/Paths.h"
#include "utilities/StagingRecord.h"

namespace {

using Utilities::LogLevel;
using Utilities::ThreadContext;
using Utilities::ThreadContextGuard;
using Utilities::ThreadSlot;
namespace staging = Utilities::staging;

std::size_t occurrences(std::string const& text, std::string const& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

TEST(ThreadContextConcurrency, AWorkerCarriesTheRecordAndRepeatsButWritesItsOwnLines) {
  test_support::TempDir dir;
  std::filesystem::path const log_file = dir / "test.log";
  Utilities::Logging logger;
  logger.set_log_file_path_name(Utilities::from_path(log_file));
  staging::Record record(dir / "record");
  std::vector<Utilities::LogMessage> diverted;
  std::string written_while_batched;
  staging::Record* worker_record = nullptr;
  staging::Record* worker_record_after = &record;
  {
    staging::Using const noted(record);
    Utilities::RepeatsWritten const repeats;
    Utilities::ErrorLinesCounted const counted;
    Utilities::LinesDiverted const held([&](std::span<Utilities::LogMessage const> lines) {
      diverted.insert(diverted.end(), lines.begin(), lines.end());
      return true;
    });
    Utilities::Logging::Batch const together(logger);
    std::thread worker([&, context = ThreadContext::current().handed_on()] {
      {
        ThreadContextGuard const acting(context);
        worker_record = staging::current();
        logger.log(LogLevel::Error, std::string("worker failed"));
        logger.log(LogLevel::Error, std::string("worker failed"));
      }
      worker_record_after = staging::current();
    });
    worker.join();
    // The batch of this thread is still open: only what the worker wrote is on disk.
    written_while_batched = test_support::read_file(log_file);
    EXPECT_EQ(counted.count(), 0u);
  }
  EXPECT_EQ(worker_record, &record);
  EXPECT_EQ(worker_record_after, nullptr);
  EXPECT_TRUE(diverted.empty());
  EXPECT_EQ(occurrences(written_while_batched, "worker failed"), 2u) << written_while_batched;
}

TEST(ThreadContextConcurrency, SlotsStayApartAndWithTheirThreadAndAGuardPutsBackWhatItFound) {
  static ThreadSlot<int> const first;
  static ThreadSlot<int const> const second;
  int one = 1;
  int const two = 2;
  EXPECT_EQ(first.exchange(&one), nullptr);
  EXPECT_EQ(second.get(), nullptr);
  {
    ThreadContext changed = ThreadContext::current();
    second.exchange(&two, changed);
    EXPECT_EQ(second.get(), nullptr);  // only the copy holds it
    ThreadContextGuard const installed(changed);
    EXPECT_EQ(first.get(), &one);
    EXPECT_EQ(second.get(), &two);
    first.exchange(nullptr);
    EXPECT_EQ(first.get(ThreadContext::current().handed_on()), nullptr);
  }
  EXPECT_EQ(first.get(), &one);
  EXPECT_EQ(second.get(), nullptr);
  // Another thread, and what this one hands on, hold no module's slot.
  EXPECT_EQ(first.get(ThreadContext::current().handed_on()), nullptr);
  int* elsewhere = &one;
  std::thread([&] { elsewhere = first.get(); }).join();
  EXPECT_EQ(elsewhere, nullptr);
  first.exchange(nullptr);
}

}  // namespace
