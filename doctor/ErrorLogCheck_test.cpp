#include "ErrorLogCheck.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// A day of a scheduler's log: only the notifier's own ERROR lines about subscribed servers, the
// scheduler's lines about quorvane:// subscriptions and the notifier's program, within the last
// 24 hours, count; other recipients' lines never do.
TEST(ErrorLogCheck, CountsTheLastDayOfTheNotifiersLinesOnly) {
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
  EXPECT_EQ(counts.notifierErrors, 3);
  EXPECT_EQ(counts.lastNotifierError,
            "E [22/Mar/2024:10:00:00 +0000] [Notifier] quorvane: call to a:1 failed: timed out");
  EXPECT_EQ(counts.unsubscribedErrors, 1);
  EXPECT_EQ(counts.droppedEvents, 2);
  EXPECT_EQ(counts.notifierExits, 3);
  EXPECT_EQ(counts.untrusted, 1);
  ASSERT_EQ(counts.servers.count("a:1"), 1u);
  EXPECT_TRUE(counts.servers.at("a:1").refused);
  EXPECT_EQ(counts.servers.at("a:1").refusals, 2);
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

}  // namespace
}  // namespace quorvane::doctor
