// The staging record: what was noted and not cleared is what the next pass may remove, across a
// kill (lines appended, nothing rewritten) and after a torn or garbled record (nothing it cannot
// read whole is named).
#include "utilities/StagingRecord.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Utilities::staging::Entry;
using Utilities::staging::Kind;
using Utilities::staging::Noted;
using Utilities::staging::Record;
using Utilities::staging::Using;

Entry const LOCAL{Kind::Local, L"/d/a b\n\u00e9.txt.kvo-part", {}};
Entry const REMOTE{Kind::Remote, L"acct:/d/x%20y.kvo-part", {}};
Entry const UPLOAD{Kind::Upload, L"s3:/bucket/big.bin", "id with space/+"};
Entry const OPENING{Kind::Opening, L"acct:/d/x%20y.kvo-part", {}};

// Notes and clears in a child that then kills itself: a kill runs no destructor.
void leave_as_killed(fs::path const& file, std::vector<Entry> const& noted,
                     std::vector<Entry> const& cleared) {
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Record record(file);
    for (Entry const& entry : noted)
      if (!record.note(entry)) ::_exit(1);
    for (Entry const& entry : cleared) record.clear(entry);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(StagingRecord, WhatWasNotedAndNotClearedOutlivesAKill) {
  test_support::TempDir dir;
  fs::path const file = dir / "state/item.staging";
  leave_as_killed(file, {LOCAL, REMOTE, UPLOAD, LOCAL, OPENING}, {REMOTE, LOCAL});
  {
    Record record(file);
    // LOCAL was noted twice and cleared once: still one under way.
    EXPECT_EQ(record.left(), (std::vector<Entry>{LOCAL, UPLOAD, OPENING}));
    record.settle({UPLOAD});
  }
  Record next(file);
  EXPECT_EQ(next.left(), (std::vector<Entry>{UPLOAD}));
  next.settle({});
  EXPECT_FALSE(fs::exists(file));
}

TEST(StagingRecord, NotedOnlyWhileInUseAndGoneAfterACleanPass) {
  test_support::TempDir dir;
  fs::path const file = dir / "item.staging";
  {
    Record record(file);
    // Without a record in use nothing is noted.
    { Noted const noted(LOCAL); }
    EXPECT_FALSE(fs::exists(file));
    Using const in_use(record);
    {
      Noted const noted(LOCAL);
      EXPECT_TRUE(record.holds(LOCAL));
      EXPECT_EQ(Record(file).left(), (std::vector<Entry>{LOCAL}));
    }
    EXPECT_FALSE(record.holds(LOCAL));
    {
      // A staging file whose open was answered is noted as made before it stops being "asked".
      Noted confirmed(OPENING);
      confirmed.replace(REMOTE);
      EXPECT_FALSE(record.holds(OPENING));
      EXPECT_EQ(Record(file).left(), (std::vector<Entry>{REMOTE}));
    }
    EXPECT_FALSE(record.holds(REMOTE));
    Noted kept(REMOTE);
    kept.keep();
  }
  // The kept entry stays for the next pass; the record holds nothing else.
  EXPECT_EQ(Record(file).left(), (std::vector<Entry>{REMOTE}));
  {
    Record record(file);
    record.settle({});
  }
  EXPECT_FALSE(fs::exists(file));
}

// Copies published together write their clears with one write when the batch ends; a name noted
// again while its clear waits stands afterwards.
TEST(StagingRecord, HeldClearsAreWrittenWhenTheBatchEnds) {
  test_support::TempDir dir;
  fs::path const file = dir / "item.staging";
  Record record(file);
  for (Entry const& entry : {LOCAL, REMOTE, UPLOAD}) ASSERT_TRUE(record.note(entry));
  {
    Record::Clears const outer(&record);
    {
      Record::Clears const inner(&record);
      record.clear(LOCAL);
      record.clear(REMOTE);
    }
    EXPECT_FALSE(record.holds(LOCAL));
    EXPECT_EQ(Record(file).left(), (std::vector<Entry>{LOCAL, REMOTE, UPLOAD}))
        << "written only when the last batch ends";
    ASSERT_TRUE(record.note(LOCAL));
    record.clear(UPLOAD);
  }
  EXPECT_EQ(Record(file).left(), (std::vector<Entry>{LOCAL}));
  Record::Clears const without_record(nullptr);
}

// A pass that copies many files writes a long record: read to its end, it names what still
// stands and nothing that was cleared.
TEST(StagingRecord, ALongRecordNamesOnlyWhatStillStands) {
  test_support::TempDir dir;
  fs::path const file = dir / "item.staging";
  Entry const last{Kind::Local, L"/d/last.kvo-part", {}};
  {
    Record record(file);
    // About 24 MB of lines, each of a file placed before the next is noted.
    std::wstring const folder = L"/d/" + std::wstring(2000, L'f') + L"/";
    for (int i = 0; i < 6000; ++i) {
      Entry const entry{Kind::Local, folder + std::to_wstring(i) + L".kvo-part", {}};
      ASSERT_TRUE(record.note(entry));
      record.clear(entry);
    }
    ASSERT_TRUE(record.note(last));
    EXPECT_GT(fs::file_size(file), std::uintmax_t{20} << 20);
    EXPECT_EQ(Record(file).left(), (std::vector<Entry>{last}));
  }
  // Written anew when the pass ends: only what stands.
  EXPECT_LT(fs::file_size(file), 100u);
  EXPECT_EQ(Record(file).left(), (std::vector<Entry>{last}));
}

TEST(StagingRecord, TornAndGarbledLinesNameNothing) {
  test_support::TempDir dir;
  fs::path const file = dir / "item.staging";
  leave_as_killed(file, {LOCAL}, {});
  std::string const whole = test_support::read_file(file);
  std::string const garbage[] = {
      "+L /no/newline.kvo-part",     // torn: the last write cut short
      "+X /unknown/kind\n",          //
      "+L\n",                        //
      "+U acct:/key\n",              // an upload without its id
      "+L /a%00b.kvo-part\n",        // NUL in a path
      "+L /bad%FFutf8.kvo-part\n",   // not UTF-8
      "*L /no/operation.kvo-part\n"  //
  };
  for (std::string const& bad : garbage) {
    test_support::write_file(file, whole + bad);
    EXPECT_EQ(Record(file).left(), (std::vector<Entry>{LOCAL})) << bad;
  }
  // A clear cut short clears nothing.
  test_support::write_file(file, whole + "-L /d/a");
  EXPECT_EQ(Record(file).left(), (std::vector<Entry>{LOCAL}));
}

// Copies note their names side by side while the walk clears the ones it published, in batches,
// and the record is written anew now and then: at the end it names exactly what still stands.
TEST(StagingRecordConcurrency, CopiesNoteSideBySideWhileTheWalkClearsAndSettles) {
  test_support::TempDir dir;
  fs::path const file = dir / "item.staging";
  constexpr int COPIES = 4;
  constexpr int EACH = 300;
  Record record(file);
  std::mutex mutex;
  std::deque<Entry> noted;  // in the order noted
  std::atomic<int> refused{0};
  std::vector<std::thread> copies;
  for (int c = 0; c < COPIES; ++c)
    copies.emplace_back([&, c] {
      for (int i = 0; i < EACH; ++i) {
        Entry const entry{Kind::Local,
                          L"/d/" + std::to_wstring(c) + L"/" + std::to_wstring(i) + L".kvo-part",
                          {}};
        if (!record.note(entry)) {
          ++refused;
          continue;
        }
        std::lock_guard const lock(mutex);
        noted.push_back(entry);
      }
    });
  std::set<Entry> standing;
  int handled = 0;
  while (handled + refused.load() < COPIES * EACH) {
    std::vector<Entry> batch;
    {
      std::lock_guard const lock(mutex);
      while (!noted.empty() && batch.size() < 16) {
        batch.push_back(noted.front());
        noted.pop_front();
      }
    }
    if (batch.empty()) {
      std::this_thread::yield();
      continue;
    }
    {
      Record::Clears const together(&record);
      for (Entry const& entry : batch)
        if (++handled % 5 == 0)
          standing.insert(entry);
        else
          record.clear(entry);
    }
    if (handled % 160 < 16) record.settle({});
  }
  for (std::thread& copy : copies) copy.join();
  EXPECT_EQ(refused.load(), 0);
  std::vector<Entry> const left = Record(file).left();
  EXPECT_EQ(std::set<Entry>(left.begin(), left.end()), standing);
  EXPECT_EQ(left.size(), standing.size()) << "each named once";
}

}  // namespace
