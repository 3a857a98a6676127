#include "ErrorLogCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::doctor {
namespace {

// 2024-03-22 10:11:12 UTC.
constexpr int64_t kNow = 1711102272;

// 11:11:12 at +0100 and 04:41:12 at -0530 are both 10:11:12 UTC, so they share one expected value.
// The last five cases lack a bracket, a known month, a zone or the rest of the stamp, and give no
// time.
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

// A day of a scheduler's log: only the notifier's own ERROR lines about subscribed servers, the
// scheduler's lines about quorvane:// subscriptions and the notifier's program, within the last
// 24 hours, count; other recipients' lines never do.
TEST(ErrorLogCheck, CountsTheLastDayOfTheNotifiersLinesOnly) {
  // The window opens on 21 March at 10:11:12. Read from the end, the log is left at the event
  // dropped at 09:00:01 that day, and the line before it is never reached. The text ends without a
  // line break, so that case is covered too.
  const std::string log =
      "E [21/Mar/2024:09:00:00 +0000] [Notifier] quorvane: call to a:1 failed: too old\n"
      "E [21/Mar/2024:09:00:01 +0000] Unable to send event for subscription 1 (quorvane://a:1)!\n"
      "E [22/Mar/2024:09:00:00 +0000] [Notifier] quorvane: call to a:1 failed: refused\n"
      "W [22/Mar/2024:09:00:00 +0000] [Notifier] quorvane: a warning, not counted\n"
      "E [22/Mar/2024:09:00:01 +0000] [Notifier] other: another notifier, not counted\n"
      "E [22/Mar/2024:09:00:02 +0000] [Notifier] quorvane: call to gone:9 failed: refused\n"
      "E [22/Mar/2024:09:30:00 +0000] Unable to send event for subscription 1 (quorvane://a:1)!\n"
      "E [22/Mar/2024:09:30:00 +0000] Unable to send event for subscription 1 (quorvane://a:1)!\n"
      "E [22/Mar/2024:09:30:01 +0000] Unable to send event for subscription 3 (dbus://)!\n"
      "E [22/Mar/2024:09:30:02 +0000] Notifier for subscription 3 (dbus://) went away, "
      "retrying!\n"
      "E [22/Mar/2024:09:30:03 +0000] Notifier for subscription 1 (quorvane://a:1) went away, "
      "retrying!\n"
      "E [22/Mar/2024:09:40:00 +0000] PID 77 (/usr/lib/cups/notifier/quorvane) crashed on "
      "signal 9.\n"
      "E [22/Mar/2024:09:40:01 +0000] PID 76 (/usr/lib/cups/notifier/dbus) crashed on signal "
      "9.\n"
      "E [22/Mar/2024:09:41:00 +0000] PID 78 (/usr/lib/cups/notifier/quorvane) stopped with "
      "status 1.\n"
      "E [22/Mar/2024:09:41:30 +0000] File \"/usr/lib/cups/notifier/quorvane\" has insecure "
      "permissions (0100775/uid=0/gid=0).\n"
      "D [22/Mar/2024:09:42:00 +0000] PID 79 (/usr/lib/cups/notifier/quorvane) exited with no "
      "errors.\n"
      "E [22/Mar/2024:09:50:00 +0000] [Notifier] quorvane: spool directory /q: Permission "
      "denied; forwarding without the delivery queue\n"
      "E [22/Mar/2024:10:00:00 +0000] [Notifier] quorvane: call to a:1 failed: timed out";
  const ErrorLogCounts counts = countErrorLog(log, kNow, {"a:1"});
  // These are the refused call at 09:00:00, the spool directory line, which names no server, and
  // the call that timed out.
  EXPECT_EQ(counts.notifierErrors, 3);
  EXPECT_EQ(counts.lastNotifierError,
            "E [22/Mar/2024:10:00:00 +0000] [Notifier] quorvane: call to a:1 failed: timed out");
  // The line about gone:9, which is not in the list given above.
  EXPECT_EQ(counts.unsubscribedErrors, 1);
  // Two identical lines count as two events; the dbus one is left out.
  EXPECT_EQ(counts.droppedEvents, 2);
  // One "went away", one crash and one "stopped with status 1". PID 79 ended without errors, and
  // the dbus lines concern another program.
  EXPECT_EQ(counts.notifierExits, 3);
  EXPECT_EQ(counts.untrusted, 1);
  ASSERT_EQ(counts.servers.count("a:1"), 1u);
  // The newest line about a:1 says "timed out", which counts as a refusal.
  EXPECT_TRUE(counts.servers.at("a:1").refused);
  EXPECT_EQ(counts.servers.at("a:1").refusals, 2);
  // 09:50:00 is 21 min 12 s before kNow, or 1272 s.
  EXPECT_EQ(counts.lastWithoutQueue, kNow - 1272);
}

// The notifier names an IPv6 server in brackets, but leaves a scoped address ("fe80::1%eth0")
// without them: the lines count for the server as the subscriptions name it, either way.
TEST(ErrorLogCheck, CountsIPv6ServersUnderTheNamesOfTheirSubscriptions) {
  const std::string log =
      "E [22/Mar/2024:09:00:00 +0000] [Notifier] quorvane: call to [::1]:8631 failed: refused\n"
      "E [22/Mar/2024:09:00:01 +0000] [Notifier] quorvane: call to fe80::1%eth0:8631 failed: "
      "refused\n"
      "W [22/Mar/2024:09:00:02 +0000] [Notifier] quorvane: [2001:db8::7]:8631: server "
      "unreachable (no connection), 1 events queued, next try in 30 s\n"
      "W [22/Mar/2024:09:00:03 +0000] [Notifier] quorvane: fe80::2%eth0:8631: server "
      "unreachable (no connection), 1 events queued, next try in 30 s\n";
  const ErrorLogCounts counts = countErrorLog(
      log, kNow,
      {"[::1]:8631", "[fe80::1%eth0]:8631", "[2001:db8::7]:8631", "[fe80::2%eth0]:8631"});
  EXPECT_EQ(counts.notifierErrors, 2);
  EXPECT_EQ(counts.unsubscribedErrors, 0);
  for (const char* server :
       {"[::1]:8631", "[fe80::1%eth0]:8631", "[2001:db8::7]:8631", "[fe80::2%eth0]:8631"}) {
    EXPECT_EQ(counts.servers.count(server), 1u) << server;
  }
  EXPECT_EQ(counts.servers.size(), 4u);
}

// The scheduler runs the notifier as quorvanes for a quorvanes:// subscription, and it names
// itself so; a call that failed the TLS checks was never sent, so the server refused nothing.
TEST(ErrorLogCheck, CountsTheNotifierRunAsQuorvanesAndNoTlsFailureAsARefusal) {
  const std::string log =
      "E [22/Mar/2024:09:00:00 +0000] [Notifier] quorvanes: call to t:1 failed: certificate "
      "expired on 2024-03-01 00:00 UTC\n"
      "E [22/Mar/2024:09:00:01 +0000] [Notifier] quorvanes: call to t:1 failed: pin mismatch: "
      "the server's key is sha256//x\n"
      "E [22/Mar/2024:09:00:02 +0000] [Notifier] quorvanes: call to t:1 failed: TLS handshake "
      "failed: the server closed the connection\n"
      "E [22/Mar/2024:09:00:03 +0000] [Notifier] quorvanes: call to t:1 failed: no TLS "
      "handshake within 60 s\n"
      "E [22/Mar/2024:09:00:04 +0000] [Notifier] quorvanesque: another program, not counted\n"
      "E [22/Mar/2024:09:00:05 +0000] [Notifier] quorvanes: call to r:2 failed: no such "
      "printer\n"
      "E [22/Mar/2024:09:30:00 +0000] Unable to send event for subscription 4 "
      "(quorvanes://t:1)!\n"
      "E [22/Mar/2024:09:30:01 +0000] Notifier for subscription 4 (quorvanes://t:1) went away, "
      "retrying!\n";
  const ErrorLogCounts counts = countErrorLog(log, kNow, {"t:1", "r:2"});
  EXPECT_EQ(counts.notifierErrors, 5);
  EXPECT_EQ(counts.droppedEvents, 1);
  EXPECT_EQ(counts.notifierExits, 1);
  ASSERT_EQ(counts.servers.count("t:1"), 1u);
  EXPECT_FALSE(counts.servers.at("t:1").refused);
  EXPECT_EQ(counts.servers.at("t:1").refusals, 0);
  ASSERT_EQ(counts.servers.count("r:2"), 1u);
  EXPECT_TRUE(counts.servers.at("r:2").refused);
}

// A call that got no answer (a hung server, or one that closed the connection first) was
// refused by nobody: after earlier refusals, the newest line about the server is no refusal.
TEST(ErrorLogCheck, CountsNoCallThatGotNoAnswerAsARefusal) {
  const std::string log =
      "E [22/Mar/2024:09:00:00 +0000] [Notifier] quorvane: call to h:1 failed: fault response\n"
      "E [22/Mar/2024:09:00:01 +0000] [Notifier] quorvane: call to h:1 failed: no answer\n"
      "E [22/Mar/2024:09:00:02 +0000] [Notifier] quorvane: call to d:2 failed: connection "
      "closed without an answer\n";
  const ErrorLogCounts counts = countErrorLog(log, kNow, {"h:1", "d:2"});
  ASSERT_EQ(counts.servers.count("h:1"), 1u);
  EXPECT_FALSE(counts.servers.at("h:1").refused);
  EXPECT_EQ(counts.servers.at("h:1").refusals, 1);
  ASSERT_EQ(counts.servers.count("d:2"), 1u);
  EXPECT_FALSE(counts.servers.at("d:2").refused);
  EXPECT_EQ(counts.servers.at("d:2").refusals, 0);
}

// The file read from its end gives the same lines as the text split forwards, newest first,
// whatever falls on a block's edge; a line past the bound keeps its start.
TEST(ErrorLogCheck, ReadsAFileBackwardsLineByLine) {
  char dir[] = "/tmp/quorvane-errorlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  const std::string longLine = "L" + std::string(size_t{200} << 10, 'x');
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty", "", {}},
      {"no final line break", "a\nb", {"b", "a"}},
      {"final line break", "a\nb\n", {"b", "a"}},
      {"blank lines passed over", "a\n\nb\n", {"b", "a"}},
      {"lines across blocks",
       std::string(70000, 'a') + "\nb\n" + std::string(65535, 'c') + "\n",
       {std::string(65535, 'c'), "b", std::string(65536, 'a')}},
      {"a line past the bound",
       "first\n" + longLine + "\nlast\n",
       {"last", longLine.substr(0, 65536), "first"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    std::vector<std::string> lines;
    std::string error;
    const auto keep = [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    };
    ASSERT_EQ(readLinesBackwards(path, keep, error), LogRead::Done) << error;
    EXPECT_EQ(lines, c.expected);
  }
  std::string error;
  const auto every = [](std::string_view) { return true; };
  EXPECT_EQ(readLinesBackwards(std::string(dir) + "/none", every, error), LogRead::Failed);
  EXPECT_EQ(error, "No such file or directory");
  std::remove(path.c_str());
  rmdir(dir);
}

// Errors and ends of the notifier before their cause was mended (a later accepted call, a
// later start of the notifier now running) are told apart from those after; an end by SIGTERM,
// as the doctor's fixes stop a notifier, and the "went away" after it or after a quiet end are
// no crash.
TEST(ErrorLogCheck, CountsOnlyWhatCameAfterTheCauseWasMended) {
  constexpr const char* kError = "[Notifier] quorvane: call to a:1 failed: no connection\n";
  constexpr const char* kNoServer = "[Notifier] quorvane: journal /q/a-1.journal: damaged\n";
  constexpr const char* kKilled = "PID 70 (/usr/lib/cups/notifier/quorvane) crashed on signal 9.\n";
  constexpr const char* kTermed =
      "PID 71 (/usr/lib/cups/notifier/quorvane) crashed on signal 15.\n";
  constexpr const char* kQuiet =
      "PID 72 (/usr/lib/cups/notifier/quorvane) exited with no errors.\n";
  // As the scheduler logs them at LogLevel debug.
  constexpr const char* kTermedQuietly =
      "PID 73 (/usr/lib/cups/notifier/quorvane) was terminated normally with signal 15.\n";
  constexpr const char* kKilledQuietly =
      "PID 74 (/usr/lib/cups/notifier/quorvane) was terminated normally with signal 9.\n";
  constexpr const char* kGone =
      "Notifier for subscription 1 (quorvane://a:1) went away, retrying!\n";
  const auto at = [](const char* time, const char* what, char level = 'E') {
    return std::string(1, level) + " [22/Mar/2024:" + time + " +0000] " + what;
  };
  constexpr int64_t k10 = kNow - int64_t{11} * 60 - 12;  // 10:00:00
  const struct {
    const char* name;
    std::string log;  // oldest first
    LogHorizon::Mark mark;
    int errors, olderErrors, exits, olderExits, byTerm;
  } cases[] = {
      {"nothing mended", at("09:00:00", kError) + at("09:00:01", kKilled), {}, 1, 0, 1, 0, 0},
      {"an accepted call after them",
       at("09:00:00", kError) + at("09:00:00", kNoServer) + at("09:00:01", kKilled),
       {k10, 0},
       0,
       2,
       0,
       1,
       0},
      {"an error in the accepted call's second, and after it",
       at("10:00:00", kError) + at("10:00:05", kError),
       {k10, 0},
       2,
       0,
       0,
       0,
       0},
      {"the notifier now running started after them, an end in its very second",
       at("09:00:00", kError) + at("10:00:00", kKilled) + at("10:00:00", kGone) +
           at("10:00:00", kError),
       {0, k10},
       1,
       1,
       0,
       2,
       0},
      {"a crash after the mending",
       at("10:00:02", kKilled) + at("10:00:02", kGone),
       {k10, k10},
       0,
       0,
       2,
       0,
       0},
      {"stopped by SIGTERM, then went away",
       at("09:00:00", kTermed) + at("09:00:02", kGone),
       {},
       0,
       0,
       0,
       0,
       1},
      {"stopped by SIGTERM at debug, then went away",
       at("09:00:00", kTermedQuietly, 'D') + at("09:00:02", kGone),
       {},
       0,
       0,
       0,
       0,
       1},
      {"SIGKILL at debug, then went away",
       at("09:00:00", kKilledQuietly, 'D') + at("09:00:02", kGone),
       {},
       0,
       0,
       2,
       0,
       0},
      {"a quiet end, then went away",
       at("09:00:00", kQuiet, 'D') + at("09:00:02", kGone),
       {},
       0,
       0,
       0,
       0,
       0},
      {"went away with no end before it", at("09:00:02", kGone), {}, 0, 0, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogHorizon horizon;
    horizon.servers["a:1"] = c.mark;
    horizon.all = c.mark;
    const ErrorLogCounts counts = countErrorLog(c.log, kNow, {"a:1"}, horizon);
    EXPECT_EQ(counts.notifierErrors, c.errors);
    EXPECT_EQ(counts.olderErrors, c.olderErrors);
    EXPECT_EQ(counts.notifierExits, c.exits);
    EXPECT_EQ(counts.olderExits, c.olderExits);
    EXPECT_EQ(counts.stopsByTerm, c.byTerm);
  }
}

// A clock for the reader that passes the deadline after `reads` asks: what the reading sees
// then does not depend on how fast the machine reads.
Deadline passingAfter(int reads) {
  const auto asked = std::make_shared<int>(0);
  const Deadline::Clock::time_point at = Deadline::Clock::time_point{} + std::chrono::hours{1};
  return Deadline(
      at, [asked, reads, at] { return (*asked)++ < reads ? Deadline::Clock::time_point{} : at; });
}

// Oldest first: a dropped event, some hundreds of kilobytes of the day's lines, then one of
// the notifier's errors; all within the day before kNow.
std::string aBusyDay() {
  std::string log =
      "E [22/Mar/2024:08:00:00 +0000] Unable to send event for subscription 1 "
      "(quorvane://a:1)!\n";
  for (int i = 0; i < 4000; ++i) {
    log += "I [22/Mar/2024:09:00:00 +0000] [Job " + std::to_string(i) + "] a line of the day\n";
  }
  log += "E [22/Mar/2024:10:00:00 +0000] [Notifier] quorvane: call to a:1 failed: refused\n";
  return log;
}

// A deadline stops the reading from the end between blocks, the newest lines read: neither a
// long day nor a line without end holds it.
TEST(ErrorLogCheck, StopsReadingBackwardsAtTheDeadline) {
  char dir[] = "/tmp/quorvane-errorlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/log";
  {
    std::ofstream out(path, std::ios::binary);
    out << aBusyDay();
  }
  const auto readWith = [&](const Deadline& deadline, std::vector<std::string>& lines) {
    std::string error;
    const auto keep = [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    };
    return readLinesBackwards(path, keep, error, deadline);
  };
  std::vector<std::string> all;
  ASSERT_EQ(readWith(Deadline::never(), all), LogRead::Done);
  ASSERT_EQ(all.size(), 4002u);

  std::vector<std::string> none;
  EXPECT_EQ(readWith(passingAfter(0), none), LogRead::OutOfTime);
  EXPECT_TRUE(none.empty());

  std::vector<std::string> some;
  EXPECT_EQ(readWith(passingAfter(1), some), LogRead::OutOfTime);
  ASSERT_FALSE(some.empty());
  ASSERT_LT(some.size(), all.size());
  EXPECT_EQ(some, std::vector<std::string>(all.begin(), all.begin() + some.size()));
  std::remove(path.c_str());
  rmdir(dir);
}

// Stopped by the deadline, the log's checks keep what the newest lines showed, each with a
// note of how far back it read, and none is ok: the rest of the day was not seen.
TEST(ErrorLogCheck, NeverSaysOkForADayItDidNotReadToTheEnd) {
  char dir[] = "/tmp/quorvane-errorlog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  HostSetup setup;
  setup.errorLog = std::string(dir) + "/error_log";
  {
    std::ofstream out(setup.errorLog, std::ios::binary);
    out << aBusyDay();
  }
  const struct {
    const char* name;
    Deadline deadline;
    bool whole;
    std::vector<std::string> verdicts;  // log.errors, log.dropped, log.crashes
    const char* phrase;                 // in each result's finding or notes
    bool said;                          // false: in none
  } cases[] = {
      {"in time", Deadline::never(), true, {"warn", "FAIL", "ok"}, "the time bound", false},
      {"stopped after the newest block",
       passingAfter(1),
       false,
       {"warn", "skip", "skip"},
       "only: the time bound stopped the reading short of the last 24 h",
       true},
      {"stopped before the first",
       passingAfter(0),
       false,
       {"skip", "skip", "skip"},
       "not read: the time bound came first",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ErrorLogCounts> counts;
    const CheckResults results = checkErrorLog(setup, kNow, {"a:1"}, c.deadline, counts);
    if (!counts) FAIL() << "no counts";
    EXPECT_EQ(counts->readWhole, c.whole);
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < results.size(); ++i) {
      const CheckResult& r = results[i];
      EXPECT_EQ(verdictName(r.verdict), c.verdicts[i]) << r.id << ": " << r.found;
      std::string told = r.found;
      for (const std::string& note : r.notes) told += "\n" + note;
      EXPECT_EQ(told.find(c.phrase) != std::string::npos, c.said) << r.id << ": " << told;
    }
  }
  std::remove(setup.errorLog.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quorvane::doctor
