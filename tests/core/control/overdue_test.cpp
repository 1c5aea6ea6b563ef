// When the service's sign of life is stale, and when an item's passes have lapsed: by its cycle
// or its watch, only inside its window, never for an item that does not run on its own.
#include "core/control/Overdue.h"

#include <ctime>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "core/config/Config.h"
#include "core/control/Heartbeat.h"
#include "support/temp_dir.h"
#include "utilities/Util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace heartbeat = KVO_Core::heartbeat;
using KVO_Core::SyncItem;
using KVO_Core::item_status::ItemStatus;
using KVO_Core::item_status::TimePoint;

// A moment in local time in the week of Monday 14 December 2026.
TimePoint local(int mday, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<std::chrono::seconds>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

SyncItem tree(std::wstring const& source, std::uint16_t cycle) {
  SyncItem item(L"docs", KVO_Core::SyncItemType::Tree, source, L"/backup/docs", L"");
  item.sync_cycle = cycle;
  return item;
}

SyncItem watched(std::wstring const& source) {
  SyncItem item = tree(source, 60);
  item.flags.watchChanges = true;
  return item;
}

SyncItem windowed(std::uint16_t from, std::uint16_t until) {
  SyncItem item = tree(L"/home/me/docs", 60);
  item.flags.schedule.limited = true;
  item.flags.schedule.from = from;
  item.flags.schedule.until = until;
  item.flags.schedule.days = 31;  // Monday to Friday
  return item;
}

SyncItem switched_off() {
  SyncItem item = tree(L"/home/me/docs", 20);
  item.flags.enabled = false;
  return item;
}

ItemStatus passed(TimePoint when, bool refused = false) {
  ItemStatus status;
  status.last_pass = when;
  status.reachable = true;
  status.refused = refused;
  return status;
}

TEST(Overdue, ByCycleWatchAndWindow) {
  // The remote side's account is no phone: it runs on its cycle, as a watch sees no change there.
  KVO_Core::SshAccount nas;
  nas.set_name("nas");
  SyncItem remote_watched = watched(L"/home/me/docs");
  remote_watched.set_source(std::make_unique<KVO_Core::SshPath>(nas, L"/srv/docs"));
  remote_watched.set_target(std::make_unique<KVO_Core::SshPath>(nas, L"/srv/backup"));

  TimePoint const now = local(16, 12, 0);  // a Wednesday, noon
  struct Row {
    char const* what;
    SyncItem item;
    ItemStatus status;
    TimePoint now;
    bool overdue;
  };
  Row const rows[] = {
      {"due 40 s ago", tree(L"/a", 20), passed(now - 60s), now, false},
      {"two minutes late is not yet more than two minutes", tree(L"/a", 20),
       passed(now - 20s - 120s), now, false},
      {"seven cycles late", tree(L"/a", 20), passed(now - 20s - 140s), now, true},
      {"a long cycle three cycles late", tree(L"/a", 3600), passed(now - 4h), now, false},
      {"a long cycle more than three cycles late", tree(L"/a", 3600), passed(now - 4h - 1min), now,
       true},
      {"cycle 0 runs every pass", tree(L"/a", 0), passed(now - 121s), now, true},
      {"a watched item waits up to 600 s", watched(L"/a"), passed(now - 10min - 29min), now, false},
      {"a watched item three watches late", watched(L"/a"), passed(now - 10min - 31min), now, true},
      {"a watch of remote sides only runs on the cycle", remote_watched, passed(now - 1min - 4min),
       now, true},
      {"switched off", switched_off(), passed(now - 24h), now, false},
      {"refused by the configuration", tree(L"/a", 20), passed(now - 24h, true), now, false},
      {"the clock behind the last pass", tree(L"/a", 20), passed(now + 1h), now, false},
      // 08:00 to 17:00 on weekdays, cycle 60: late by more than three minutes inside the window.
      {"overnight outside the window, a minute into the next one", windowed(480, 1020),
       passed(local(15, 16, 59)), local(16, 8, 1), false},
      {"the window open for hours since", windowed(480, 1020), passed(local(15, 16, 59)), now,
       true},
      {"after the window closed on time", windowed(480, 1020), passed(local(16, 16, 59)),
       local(16, 20, 0), false},
      {"a whole window missed stays overdue after it", windowed(480, 1020), passed(local(16, 7, 0)),
       local(16, 20, 0), true},
      {"a weekend does not count", windowed(480, 1020), passed(local(18, 16, 59)), local(21, 8, 1),
       false},
      {"a window over midnight", windowed(1320, 360), passed(local(15, 23, 0)), local(16, 2, 0),
       true},
  };
  for (Row const& row : rows)
    EXPECT_EQ(KVO_Core::overdue(row.item, row.status, row.now), row.overdue) << row.what;
}

// An item on a paired phone runs only while the phone asks: never overdue.
TEST(Overdue, NeverForAPhonesItem) {
  std::string const id = "0123456789abcdef0123456789abcdef";
  KVO_Core::Config* config = KVO_Core::Config::instance();
  config->add(KVO_Core::Device{id, "Phone", std::string(64, 'a'), ""}, false);
  TimePoint const now = local(16, 12, 0);
  SyncItem const phone = tree(Utilities::util::string_to_wstring(id) + L":/DCIM", 20);
  ASSERT_NE(phone.ssh_path(phone.source()), nullptr);
  EXPECT_FALSE(KVO_Core::overdue(phone, passed(now - 24h), now));
  config->remove_device(id);
  EXPECT_TRUE(KVO_Core::overdue(tree(L"/DCIM", 20), passed(now - 24h), now));
}

// The sign is made with its folder, refreshed from any age, and read back as the file's time.
TEST(Heartbeat, MadeRefreshedAndRead) {
  test_support::TempDir dir;
  fs::path const file = dir / "status" / heartbeat::FILE_NAME;
  EXPECT_FALSE(heartbeat::last_beat(file));
  EXPECT_FALSE(heartbeat::responding(heartbeat::last_beat(file), std::chrono::system_clock::now()))
      << "no sign at all";

  ASSERT_EQ(heartbeat::beat(file), Utilities::FilesystemUtil::no_failure);
  EXPECT_EQ(fs::file_size(file), 0u);
  EXPECT_TRUE(heartbeat::responding(heartbeat::last_beat(file), std::chrono::system_clock::now()));

  fs::last_write_time(file, fs::last_write_time(file) - 1h);
  auto const old = heartbeat::last_beat(file);
  ASSERT_TRUE(old);
  EXPECT_FALSE(heartbeat::responding(old, std::chrono::system_clock::now()));
  ASSERT_EQ(heartbeat::beat(file), Utilities::FilesystemUtil::no_failure);
  EXPECT_GT(*heartbeat::last_beat(file), *old + 59min);

  // Where the folder cannot be made, the reason comes back and nothing is left.
  test_support::write_file(dir / "plain", "x");
  EXPECT_NE(heartbeat::beat(dir / "plain" / heartbeat::FILE_NAME),
            Utilities::FilesystemUtil::no_failure);
}

TEST(Heartbeat, StaleAfterThirtySeconds) {
  auto const now = std::chrono::system_clock::now();
  EXPECT_TRUE(heartbeat::responding(now - 30s, now));
  EXPECT_FALSE(heartbeat::responding(now - 31s, now));
  EXPECT_TRUE(heartbeat::responding(now + 5min, now)) << "a sign ahead of the clock";
}

}  // namespace
