// The engine's one failure path: the guard that stops what a job throws, and the Error line that
// goes with each report line.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/run/Refusals.h"
#include "core/run/SyncReport.h"
#include "core/sync/common/FailureGuard.h"
#include "engine_fixture.h"

namespace {

using namespace KVO_Core;
using engine_test::LogLines;
using Utilities::LogLevel;
using Utilities::FilesystemUtil::FileInfoResult;

// Given as the template argument below, this type counts as already reported: the guard stops it
// but calls none of the handlers.
struct AlreadyTold : std::runtime_error {
  AlreadyTold() : std::runtime_error("told") {}
};

TEST(FailurePath, GuardSendsEachKindOfFailureToItsHandler) {
  struct Case {
    char const* name;
    std::function<void()> job;
    bool ran;
    // The last three handlers, in order, take a filesystem_error, the text of any other exception,
    // and a throw of something that is not an exception.
    std::string handled;  // "", "filesystem", "error:<text>" or "unknown"
  };
  Case const cases[] = {
      {"runs through", [] {}, true, ""},
      {"filesystem error",
       [] {
         throw std::filesystem::filesystem_error(
             "gone", std::make_error_code(std::errc::no_such_file_or_directory));
       },
       false, "filesystem"},
      {"other exception", [] { throw std::runtime_error("broken"); }, false, "error:broken"},
      {"not an exception", [] { throw 7; }, false, "unknown"},
      {"told already", [] { throw AlreadyTold(); }, false, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::string handled;
    // The guard returns true only when the job runs to its end; every throw, even one that no
    // handler sees, makes it return false.
    bool const ran = guard_failures<AlreadyTold>(
        c.job, [&](std::filesystem::filesystem_error const&) { handled = "filesystem"; },
        [&](std::wstring const& text) {
          // Widening byte by byte is enough here because the texts are plain ASCII.
          handled = "error:" + std::string(text.begin(), text.end());
        },
        [&] { handled = "unknown"; });
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(handled, c.handled);
  }
}

// With no reported type given, AlreadyTold is just a runtime_error, so its what() text reaches the
// text handler.
TEST(FailurePath, GuardWithoutReportedTypeHandsEveryExceptionOn) {
  std::wstring text;
  bool const ran = guard_failures([] { throw AlreadyTold(); }, [](auto const&) {},
                                  [&](std::wstring const& t) { text = t; }, [] {});
  EXPECT_FALSE(ran);
  EXPECT_EQ(text, L"told");
}

// An ErrorLine's parts are joined with spaces in the log ("fp-copy", "/a", "/b" becomes "fp-copy
// /a /b"), while the report takes the separate second argument. The overload with one text uses it
// for both.
TEST(FailurePath, ErrorLineAndReportLineMayReadDifferently) {
  SyncReport report;
  SyncReportGuard const guard(&report);
  LogLines lines;
  log_and_report_error(ErrorLine{std::wstring(L"fp-copy"), std::wstring(L"/a"), L"/b"},
                       L"fp-report /a");
  log_and_report_error(L"fp-same text");
  auto const& logged = lines.take();
  // Other Error lines may already have been collected, so the test checks only the last two.
  ASSERT_GE(logged.size(), 2u);
  EXPECT_EQ(logged[logged.size() - 2].level, LogLevel::Error);
  EXPECT_EQ(logged[logged.size() - 2].text, "fp-copy /a /b");
  EXPECT_EQ(logged.back().level, LogLevel::Error);
  EXPECT_EQ(logged.back().text, "fp-same text");
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0], L"fp-report /a");
  EXPECT_EQ(report.errors[1], L"fp-same text");
  // With no reason passed, an error does not give up the run.
  EXPECT_FALSE(report.abandoned);
}

// A file conflict leaves the run going, but a refused login marks it abandoned. The login's report
// line begins with the given text plus a space, and more may follow it.
TEST(FailurePath, ReasonDecidesWhetherTheRunIsGivenUp) {
  SyncReport report;
  SyncReportGuard const guard(&report);
  LogLines lines;
  log_and_report_error(L"fp-conflict", FileInfoResult::file_conflict);
  EXPECT_FALSE(report.abandoned);
  log_and_report_error(ErrorLine{std::wstring(L"fp-login"), std::wstring(L"refused")},
                       L"fp-login report", FileInfoResult::authentication_failed);
  EXPECT_TRUE(report.abandoned);
  EXPECT_EQ(lines.count(LogLevel::Error, "fp-conflict"), 1u);
  EXPECT_EQ(lines.count(LogLevel::Error, "fp-login refused"), 1u);
  ASSERT_EQ(report.errors.size(), 2u);
  EXPECT_EQ(report.errors[0], L"fp-conflict");
  EXPECT_EQ(report.errors[1].rfind(L"fp-login report ", 0), 0u);
}

// The log line carries the error's path in quotes, while the report line is the exception's what()
// text, widened.
TEST(FailurePath, FilesystemErrorLogsItsDetailsAndReportsItsText) {
  SyncReport report;
  SyncReportGuard const guard(&report);
  LogLines lines;
  std::filesystem::filesystem_error const e("fp-stat", std::filesystem::path("/fp/x"),
                                            std::make_error_code(std::errc::permission_denied));
  log_and_report_error(e);
  EXPECT_EQ(lines.count(LogLevel::Error, "\"/fp/x\""), 1u);
  ASSERT_EQ(report.errors.size(), 1u);
  EXPECT_EQ(report.errors[0], Utilities::util::string_to_wstring(e.what()));
}

}  // namespace
