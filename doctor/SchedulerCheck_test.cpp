/*
 * Exercises the verdicts on scheduler subscriptions with hand-built data, so no scheduler or name
 * service is contacted. Subscriptions are put into a state that looks like a successful answer,
 * grouped into servers through a fixed name table, and then judged; the grouping has to come first
 * because the subscription check takes its result. Findings are matched by verdict and by a phrase
 * of their text, so other wording may change freely. The last tests cover the restart command's
 * text and the detection of a stopped process, the latter with a real child process.
 */
#include "SchedulerCheck.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "Fixes.h"

namespace quorvane::doctor {
namespace {

// A fixed clock, so that lease ends can be set relative to it and do not depend on when the tests
// run.
constexpr int64_t kNow = 1711102272;

// The complete set for job accounting. It is the default in sub(), so a case gets a finding about
// events only when it passes its own list.
const std::vector<std::string> kJobEvents = {"job-created", "job-state-changed", "job-completed"};

Subscription sub(int id, const std::string& recipient,
                 const std::vector<std::string>& events = kJobEvents) {
  Subscription s;
  s.id = id;
  // Marks the recipient as disclosed. The hidden subscriptions below are built without this
  // helper, to stand for ones whose recipient the scheduler withheld.
  s.recipientShown = true;
  s.recipient = recipient;
  s.events = events;
  return s;
}

SchedulerState listing(std::vector<Subscription> subs) {
  SchedulerState state;
  state.server = "/run/cups/cups.sock";
  // Both flags are needed to stand for a full answer: one says the scheduler replied, the other
  // that its list can be relied on, even when that list is empty.
  state.answered = true;
  state.listed = true;
  state.subscriptions = std::move(subs);
  return state;
}

// Names resolved as a host's name service would.
std::vector<std::string> table(const std::string& host) {
  if (host == "localhost") return {"::1", "127.0.0.1"};
  if (host == "127.0.0.1" || host == "::1") return {host};
  // The comparison is case-sensitive, so both spellings are listed; they meet only through the
  // common address.
  if (host == "Print.Example" || host == "print.example") return {"192.0.2.7"};
  if (host == "other" || host == "a") return {"192.0.2.8"};
  return {};
}

// Verdict and a phrase of the finding, per result, in order.
struct Expected {
  Verdict verdict;
  std::string phrase;
};

TEST(SchedulerCheck, JudgesTheSubscriptionsToTheNotifier) {
  // Granted for 3600 s with 600 s left at kNow: the lease is still running, yet it has to be
  // warned about because it ends.
  Subscription leased = sub(3, "quorvane://a:1");
  leased.leaseDuration = 3600;
  leased.leaseExpiration = kNow + 600;
  Subscription onePrinter = sub(4, "quorvane://a:1");
  onePrinter.printerUri = "ipp://localhost/printers/office";
  Subscription hidden;
  hidden.id = 9;

  const struct {
    const char* name;
    std::vector<Subscription> subs;
    std::vector<Expected> expected;
  } cases[] = {
      {"one, complete", {sub(1, "quorvane://a:1")}, {{Verdict::Ok, "subscription 1 to a:1"}}},
      {"none", {}, {{Verdict::Fail, "nothing is forwarded"}}},
      {"only other schemes",
       {sub(1, "rss://x:1"), sub(2, "mailto:root@localhost")},
       {{Verdict::Fail, "nothing is forwarded"}}},
      {"two to one server, host in other case",
       {sub(1, "quorvane://Print.Example:8631"), sub(2, "quorvane:print.example:8631")},
       {{Verdict::Fail, "every event is forwarded 2 times"}}},
      {"one each to two servers",
       {sub(1, "quorvane://a:1"), sub(2, "quorvane://a:2")},
       {{Verdict::Ok, "a:1"}, {Verdict::Ok, "a:2"}}},
      {"without job-completed",
       {sub(1, "quorvane://a:1", {"job-created", "printer-added"})},
       {{Verdict::Fail, "leaves out job-state-changed and job-completed: no job is accounted"}}},
      {"job-completed only",
       {sub(1, "quorvane://a:1", {"job-completed"})},
       {{Verdict::Warn, "leaves out job-created and job-state-changed"}}},
      {"printer events only",
       {sub(1, "quorvane://a:1", {"printer-added"})},
       {{Verdict::Fail, "leaves out job-created, job-state-changed and job-completed"}}},
      // The scheduler names {job-created, job-state-changed} "job-state-changed" alone, and
      // delivers job-created and job-completed for it.
      {"job-state-changed, which takes in the others",
       {sub(1, "quorvane://a:1", {"job-state-changed"})},
       {{Verdict::Ok, "subscription 1 to a:1"}}},
      {"a lease that ends", {leased}, {{Verdict::Warn, "has a lease of 3600 s and ends at"}}},
      {"one printer only", {onePrinter}, {{Verdict::Warn, "covers ipp://localhost/printers/"}}},
      {"no host", {sub(1, "quorvane://")}, {{Verdict::Fail, "has no host"}}},
      {"an IPv6 address in brackets",
       {sub(1, "quorvane://[::1]:8631")},
       {{Verdict::Ok, "subscription 1 to [::1]:8631"}}},
      // The notifier reads ":8631" as the host, and no port.
      {"an empty host before the port",
       {sub(1, "quorvane://:8631")},
       {{Verdict::Fail, "has port 0"}}},
      {"port 0", {sub(1, "quorvane://a:0")}, {{Verdict::Fail, "has port 0"}}},
      {"no port", {sub(1, "quorvane://a")}, {{Verdict::Fail, "has port 0"}}},
      {"recipients kept private", {hidden}, {{Verdict::Skip, "kept the recipients of 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SchedulerState state = listing(c.subs);
    const CheckResults results = checkSubscriptions(state, subscribedServers(state, table), kNow);
    // Stops the case on a different count, since the loop below indexes both lists by the same i.
    ASSERT_EQ(results.size(), c.expected.size());
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].verdict, c.expected[i].verdict) << results[i].found;
      EXPECT_NE(results[i].found.find(c.expected[i].phrase), std::string::npos) << results[i].found;
      // Compares two booleans, so it holds in both directions: an Ok result carries neither fix
      // nor notes, and any other verdict carries at least one of them.
      EXPECT_EQ(results[i].fix.empty() && results[i].notes.empty(),
                results[i].verdict == Verdict::Ok)
          << results[i].fix;
    }
  }
}

// An unseen subscription leads to Skip only when there is nothing visible to judge. Beside one
// made by root, the single result stays Ok.
TEST(SchedulerCheck, OwnersOfSubscriptionsItCannotSeeAreNotKnown) {
  Subscription hidden;
  hidden.id = 9;
  Subscription byRoot = sub(1, "quorvane://a:1");
  byRoot.owner = "root";
  const struct {
    const char* name;
    std::vector<Subscription> subs;
    Verdict verdict;
    std::string phrase;
  } cases[] = {
      {"none at all", {}, Verdict::Ok, "no quorvane:// subscription"},
      {"only unseen ones", {hidden}, Verdict::Skip, "kept the recipients of 1 subscriptions"},
      {"root's, beside an unseen one", {byRoot, hidden}, Verdict::Ok, "made by root"},
  };
  for (const auto& c : cases) {
    const CheckResults results = checkSubscriptionOwners(listing(c.subs), {"root"});
    ASSERT_EQ(results.size(), 1u) << c.name;
    EXPECT_EQ(results[0].verdict, c.verdict) << c.name << ": " << results[0].found;
    EXPECT_NE(results[0].found.find(c.phrase), std::string::npos)
        << c.name << ": " << results[0].found;
  }
}

TEST(SchedulerCheck, GroupsSpellingsThatReachTheSameAddressAndPort) {
  const SchedulerState state =
      listing({sub(1, "quorvane://Print.Example:8631"), sub(2, "quorvane:print.example:8631"),
               sub(3, "quorvane://other:8631/"), sub(4, "quorvane://:1"), sub(5, "rss://x:1"),
               sub(6, "quorvane://localhost:8631"), sub(7, "quorvane://127.0.0.1:8631"),
               sub(8, "quorvane://127.0.0.1:8632"), sub(9, "quorvane://[::1]:8631")});
  const auto servers = subscribedServers(state, table);
  ASSERT_EQ(servers.size(), 5u);
  EXPECT_EQ(servers[0].name, "Print.Example:8631");
  EXPECT_EQ(servers[0].subscriptions.size(), 2u);
  EXPECT_EQ(servers[1].name, "other:8631");
  EXPECT_EQ(servers[2].name, "localhost:8631");
  ASSERT_EQ(servers[2].subscriptions.size(), 2u);
  // Both hosts are kept although they form one server, since the finding quotes each subscription
  // as it was written.
  EXPECT_EQ(servers[2].spellings.size(), 2u);
  EXPECT_EQ(servers[3].name, "127.0.0.1:8632");
  EXPECT_EQ(servers[4].name, "[::1]:8631");

  // Several servers yield findings here, so the loop searches all results for the text instead of
  // relying on a position.
  const CheckResults results = checkSubscriptions(state, servers, kNow);
  bool named = false;
  for (const CheckResult& r : results) {
    named = named || r.found.find(
                         "2 to localhost:8631 (subscriptions 6 quorvane://localhost:8631"
                         ", 7 quorvane://127.0.0.1:8631), all reaching 127.0.0.1 port "
                         "8631") != std::string::npos;
  }
  EXPECT_TRUE(named);
}

// Moving to TLS leaves the quorvane:// subscription beside the new quorvanes:// one: the fix
// ends the one in clear text, whichever is older.
TEST(SchedulerCheck, OfTwoToOneServerTheFixKeepsTheOneOverTls) {
  // The TLS subscription has the middle id, so keeping either the lowest or the highest id would
  // fail the test.
  const SchedulerState state = listing(
      {sub(1, "quorvane://a:8631"), sub(2, "quorvanes://a:8631"), sub(3, "quorvane:a:8631")});
  const CheckResults results = checkSubscriptions(state, subscribedServers(state, table), kNow);
  ASSERT_FALSE(results.empty());
  const std::string& fix = results[0].fix;
  EXPECT_NE(results[0].found.find("every event is forwarded 3 times"), std::string::npos);
  // The space after the number keeps "cancel=1" from also matching a longer id such as 10.
  EXPECT_NE(fix.find("cancel=1 "), std::string::npos) << fix;
  EXPECT_NE(fix.find("cancel=3 "), std::string::npos) << fix;
  EXPECT_EQ(fix.find("cancel=2 "), std::string::npos) << fix;
}

// Brackets are stripped from the host when reading and put back when naming: "[::1]" without a
// port gives host "::1", port 0 and the name "[::1]:0". A trailing slash is not part of the port.
TEST(SchedulerCheck, ReadsHostAndPortAsTheNotifierDoesAndIPv6InBrackets) {
  const struct {
    const char* uri;
    const char* host;
    uint16_t port;
    const char* name;
  } cases[] = {
      {"quorvane://a:1", "a", 1, "a:1"},
      {"quorvane:a:1", "a", 1, "a:1"},
      {"quorvane://a:1/", "a", 1, "a:1"},
      {"quorvane://[::1]:8631", "::1", 8631, "[::1]:8631"},
      {"quorvane://[fe80::1]:8631/", "fe80::1", 8631, "[fe80::1]:8631"},
      {"quorvane://[::1]", "::1", 0, "[::1]:0"},
      {"quorvane://a", "a", 0, "a:0"},
  };
  for (const auto& c : cases) {
    const notifier::RecipientAddress address = recipientAddress(c.uri);
    EXPECT_EQ(address.host, c.host) << c.uri;
    EXPECT_EQ(address.port, c.port) << c.uri;
    EXPECT_EQ(serverName(address), c.name) << c.uri;
  }
}

}  // namespace
}  // namespace quorvane::doctor

namespace quorvane::doctor {
namespace {

TEST(SchedulerCheck, TheRestartGoesThroughSystemdOnlyWhereItRuns) {
  SchedulerTarget known{"ipp://%2Frun%2Fcups%2Fcups.sock/", 4242};
  // A pid of -1 means the process is not known, which rules out signalling it.
  SchedulerTarget unknown{"ipp://localhost:631/", -1};
  EXPECT_EQ(restartCommand(known, true), "systemctl restart cups");
  EXPECT_EQ(restartCommand(unknown, true), "systemctl restart cups");
  // CONT follows TERM because a stopped process acts on TERM only once it is continued. The loop
  // then polls up to 100 times, 0.1 s apart, about 10 s, for the old process to go before cupsd is
  // started.
  EXPECT_EQ(restartCommand(known, false),
            "kill -TERM 4242; kill -CONT 4242; for i in $(seq 100); do kill -0 4242 2>/dev/null "
            "|| break; sleep 0.1; done; cupsd");
  EXPECT_EQ(restartCommand(unknown, false), "/etc/init.d/cups restart");
}

TEST(SchedulerCheck, AStoppedProcessIsToldFromARunningOne) {
  // The calling process is necessarily running, and -1 stands for an unknown pid; neither may
  // count as stopped.
  EXPECT_FALSE(processStopped(::getpid()));
  EXPECT_FALSE(processStopped(-1));
  const pid_t child = ::fork();
  if (child == 0) {
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  // WUNTRACED makes the wait return when the child stops, not only when it exits, so the check
  // below cannot run before the stop has happened.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  EXPECT_TRUE(WIFSTOPPED(status));
  EXPECT_TRUE(processStopped(child));
  ::kill(child, SIGCONT);
  // Once continued, the child exits; this second wait reaps it so that no zombie outlives the
  // test.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

}  // namespace
}  // namespace quorvane::doctor
