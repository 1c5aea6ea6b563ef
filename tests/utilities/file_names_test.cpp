/*
 * Tests the file-name helpers and two host queries. with_timestamp_prefix puts a local-time stamp,
 * with milliseconds, before the last path component. local_date follows the TZ in force. sanitized
 * replaces reserved and control characters and strips trailing dots and spaces. host_name and
 * current_pid must agree with the system's own answers. Tests that depend on the time zone hold a
 * ScopedZone for their whole body.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utilities/FileNames.h"
#include "utilities/SystemInfo.h"
#include "utilities/Util.h"

namespace file_name = Utilities::file_name;
using namespace std::chrono_literals;
using std::chrono::July;
using std::chrono::March;
using std::chrono::sys_days;
using std::chrono::system_clock;

namespace {

// Puts the process in a time zone for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(char const* zone)
      : env_(std::make_unique<test_support::ScopedEnv>("TZ", zone)) {
    // tzset makes the C library take up the new TZ at once, before any local-time conversion in
    // the test runs.
    tzset();
  }
  ~ScopedZone() {
    // env_ is reset by hand so that ScopedEnv's destructor has run before tzset reads TZ again. A
    // plain member would only be destroyed after this body, so tzset would still see the test
    // zone.
    env_.reset();
    tzset();
  }

 private:
  std::unique_ptr<test_support::ScopedEnv> env_;
};

// This is a POSIX TZ rule: standard time one hour east of UTC, and two hours in summer from the
// last Sunday of March to the last Sunday of October.
constexpr char const* BERLIN = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(FileNames, TimestampPrefixInLocalTime) {
  ScopedZone zone(BERLIN);
  struct Case {
    std::string path;
    system_clock::time_point utc;
    std::string expected;
  };
  auto const march = sys_days{2024y / March / 5};
  // 13:07:09.042 UTC on 5 March is 14:07:09.042 in standard time, so the prefix reads
  // 2024-03-05_14-07-09-042. The 999999 µs case shows that milliseconds are truncated to 999. In
  // July summer time adds two hours, so 10:00 becomes 12:00. 23:30 UTC moves the date to 6 March.
  // A path ending in a slash, or an empty path, comes back unchanged.
  std::vector<Case> const cases = {
      {"/bin/x.txt", march + 13h + 7min + 9s + 42ms, "/bin/2024-03-05_14-07-09-042_x.txt"},
      {"/bin/x.txt", march + 13h + 7min + 9s, "/bin/2024-03-05_14-07-09-000_x.txt"},
      {"/bin/x.txt", march + 13h + 7min + 9s + 999999us, "/bin/2024-03-05_14-07-09-999_x.txt"},
      {"x.txt", sys_days{2024y / July / 1} + 10h, "2024-07-01_12-00-00-000_x.txt"},
      {"/d/\xFF.txt", march + 23h + 30min, "/d/2024-03-06_00-30-00-000_\xFF.txt"},
      {"/bin/", march, "/bin/"},
      {"", march, ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(file_name::with_timestamp_prefix(c.path, c.utc).native(), c.expected) << c.path;
}

TEST(FileNames, TimestampPrefixBeforeTheEpochRoundsTowardThePast) {
  ScopedZone zone("UTC0");
  auto const t = system_clock::time_point{} - 500ms;
  // Half a second before the epoch gives 23:59:59.500 on the day before. The milliseconds count
  // forward from the earlier whole second rather than coming out negative.
  EXPECT_EQ(file_name::with_timestamp_prefix("/b/x", t).native(), "/b/1969-12-31_23-59-59-500_x");
}

TEST(FileNames, LocalDateFollowsTheZone) {
  // XYZ-14 puts local time 14 hours ahead of UTC. The expected date is therefore the UTC date of
  // the current time plus 14 × 3600 s, read through gmtime_r.
  ScopedZone zone("XYZ-14");
  auto date_in_zone = [] {
    std::time_t const shifted = std::time(nullptr) + 14 * 3600;
    std::tm broken{};
    gmtime_r(&shifted, &broken);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &broken);
    return Utilities::util::string_to_wstring(text);
  };
  // The expected date is taken both before and after the call, since midnight in the zone may pass
  // in between; the result must match one of them.
  std::wstring const before = date_in_zone();
  std::wstring const date = file_name::local_date();
  std::wstring const after = date_in_zone();
  EXPECT_TRUE(date == before || date == after) << Utilities::util::wstring_to_string(date);
}

TEST(FileNames, Sanitized) {
  struct Case {
    std::wstring name;
    std::wstring expected;
  };
  std::vector<Case> const cases = {
      {L"a:b/c", L"a_b_c"},
      {L"<>:\"/\\|?*", L"_________"},
      {L"name...", L"name"},
      {L"...", L""},
      {L" . . ", L""},
      {L"", L""},
      {L"a\tb", L"a_b"},
      {std::wstring(L"a\0b", 3), L"a_b"},
      {L"x\x1F\x7F", L"x_\x7F"},
      {L".hidden", L".hidden"},
      {L"Sicherung \u00E4 ", L"Sicherung \u00E4"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(file_name::sanitized(c.name), c.expected)
        << Utilities::util::wstring_to_string(c.name);
}

TEST(SystemInfo, HostNameAndPid) {
  std::string const name = Utilities::system_info::host_name();
  EXPECT_FALSE(name.empty());
  // The host name must equal the output of the hostname command with surrounding whitespace
  // trimmed.
  EXPECT_EQ(name, Utilities::util::trimmed(test_support::run_output("hostname")));
  EXPECT_EQ(Utilities::system_info::current_pid(), static_cast<int>(getpid()));
}

}  // namespace
