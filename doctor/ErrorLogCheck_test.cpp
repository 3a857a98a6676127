#include "ErrorLogCheck.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::doctor {
namespace {

// 2024-03-22 10:11:12 UTC.
constexpr int64_t kNow = 1711102272;

TEST(ErrorLogCheck, ReadsTheSchedulersTimeStamps) {
  const struct {
    const char* line;
    std::optional<int64_t> expected;
  } cases[] = {
      {"E [22/Mar/2024:10:11:12 +0000] x", kNow},
      {"E [22/Mar/2024:11:11:12 +0100] x", kNow},
      {"E [22/Mar/2024:04:41:12 -0530] x", kNow},
      {"E [22/Mar/2024:10:11:12.123456 +0000] x", kNow},  // LogTimeFormat usecs
      {"E [21/Mar/2024:10:11:12 +0000] x", kNow - 86400},
      {"  continued text", std::nullopt},
      {"E [22/Xyz/2024:10:11:12 +0000] x", std::nullopt},
      {"E [22/Mar/2024:10:11:12] x", std::nullopt},
      {"E [22/Mar/2024:10:11", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(logLineTime(c.line), c.expected) << c.line;
}

// A day of a scheduler's log: only the notifier's own ERROR lines, the scheduler's dropped
// events and the notifier's bad ends of the last 24 hours count.
TEST(ErrorLogCheck, CountsTheLastDayOnly) {
  const std::string log =
      "E [21/Mar/2024:09:00:00 +0000] [Notifier] quorvane: call to a:1 failed: too old\n"
      "E [21/Mar/2024:09:00:01 +0000] [Subscription 1] Unable to send event: too old\n"
      "E [22/Mar/2024:09:00:00 +0000] [Notifier] quorvane: call to a:1 failed: refused\n"
      "W [22/Mar/2024:09:00:00 +0000] [Notifier] quorvane: a warning, not counted\n"
      "E [22/Mar/2024:09:00:01 +0000] [Notifier] other: another notifier, not counted\n"
      "E [22/Mar/2024:09:30:00 +0000] [Subscription 1] Unable to send event for job 4\n"
      "E [22/Mar/2024:09:30:00 +0000] [Subscription 1] Unable to send event for job 5\n"
      "E [22/Mar/2024:09:40:00 +0000] PID 77 (/usr/lib/cups/notifier/quorvane) crashed on "
      "signal 9.\n"
      "E [22/Mar/2024:09:41:00 +0000] PID 78 (/usr/lib/cups/notifier/quorvane) stopped with "
      "status 1.\n"
      "D [22/Mar/2024:09:42:00 +0000] PID 79 (/usr/lib/cups/notifier/quorvane) exited with no "
      "errors.\n"
      "E [22/Mar/2024:10:00:00 +0000] [Notifier] quorvane: call to a:1 failed: timed out";
  const ErrorLogCounts counts = countErrorLog(log, kNow);
  EXPECT_EQ(counts.notifierErrors, 2);
  EXPECT_EQ(counts.lastNotifierError,
            "E [22/Mar/2024:10:00:00 +0000] [Notifier] quorvane: call to a:1 failed: timed out");
  EXPECT_EQ(counts.droppedEvents, 2);
  EXPECT_EQ(counts.notifierExits, 2);
}

}  // namespace
}  // namespace quorvane::doctor
