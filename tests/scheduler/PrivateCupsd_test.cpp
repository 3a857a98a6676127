// The private scheduler and receiver fixtures against the real programs they stand for.

#include "PrivateCupsd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "XmlRpcReceiver.h"

namespace {

using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;

// Runs two printers, three subscriptions and two jobs through one scheduler, then reloads and
// stops it. The order matters: the checks on ids and event counts below hold because nothing else
// uses this scheduler.
TEST(PrivateCupsd, RunsPrintersJobsAndSubscriptionsInItsOwnDir) {
  if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
  // Any trustworthy executable that drains its input stands in for the notifier here.
  PrivateCupsdOptions options;
  options.notifier = "/bin/cat";
  PrivateCupsd cupsd(options);
  cupsd.start();

  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.addPrinter("mirror", "QUORVANE Virtual Printer");
  // The notifier sees make-and-model as a destination option, as lpoptions lists them.
  std::string out = cupsd.clientOk({"lpoptions", "-h", cupsd.socketPath(), "-p", "mirror"});
  EXPECT_NE(out.find("QUORVANE Virtual Printer"), std::string::npos) << out;

  int sub = cupsd.subscribe("quorvane://127.0.0.1:9", {"job-completed", "printer-added"});
  EXPECT_GT(sub, 0);
  // Subscription ids grow with each creation, so this one is at least sub + 1. The pull
  // subscription that follows must then come out above sub + 1.
  EXPECT_GT(cupsd.subscribe("quorvane://127.0.0.1:9", {"printer-stopped"}, "office", "abc"), sub);
  // Kept in the scheduler for a client to fetch: its events count as a pushed one's do.
  const int pulled = cupsd.subscribePull({"job-completed"});
  EXPECT_GT(pulled, sub + 1);

  // The held job never completes, so it shows that jobs() also lists unfinished jobs and that its
  // missing completion time is read as 0.
  int held = cupsd.print("office", {"-H", "hold", "-t", "held job"});
  int done = cupsd.print("office", {"-t", "a, b"});
  EXPECT_EQ(done, held + 1);
  // lp returns as soon as the job is queued, so the test polls until the second job has a
  // completion time. An ASSERT, because the checks on state and event count mean nothing before
  // that.
  ASSERT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        for (const auto& job : cupsd.jobs("office")) {
          if (job.id == done && job.completedTime != 0) return true;
        }
        return false;
      },
      std::chrono::milliseconds(60000)));
  auto jobs = cupsd.jobs("office");
  ASSERT_EQ(jobs.size(), 2u);
  for (const auto& job : jobs) {
    EXPECT_EQ(job.dest, "office");
    // Times are seconds since 1970. The bound lies in 2001, so it catches a time that was read as
    // 0 or taken from the wrong column.
    EXPECT_GT(job.creationTime, 1000000000L);
    if (job.id == held) {
      EXPECT_EQ(job.title, "held job");
      EXPECT_EQ(job.state, 4);  // pending-held
      EXPECT_EQ(job.completedTime, 0);
    } else {
      // The comma in the title makes ipptool quote the field. A plain split at commas would give
      // "a" here and shift the state and times by one column.
      EXPECT_EQ(job.title, "a, b");
      EXPECT_EQ(job.state, 9);  // completed
      EXPECT_GE(job.completedTime, job.creationTime);
    }
  }

  // One job-completed event so far, for the job that was not held.
  EXPECT_TRUE(quorvane::testsupport::waitFor([&] { return cupsd.nextEventId(sub) == 2; },
                                             std::chrono::milliseconds(60000)))
      << cupsd.nextEventId(sub);
  // The counter names the next event, so it starts at 1 and one event makes it 2. It is read from
  // a file the scheduler writes in its own time, hence the wait.
  EXPECT_TRUE(quorvane::testsupport::waitFor([&] { return cupsd.nextEventId(pulled) == 2; },
                                             std::chrono::milliseconds(60000)))
      << cupsd.nextEventId(pulled);

  // This reloads the running process with SIGHUP, so the same scheduler must answer again
  // afterwards.
  cupsd.restart();
  EXPECT_TRUE(cupsd.client({"lpstat", "-h", cupsd.socketPath(), "-r"}).exitedWith(0));
  cupsd.stop();
  EXPECT_FALSE(cupsd.running());
  // The log is read straight from its file, so this works with the scheduler stopped.
  EXPECT_NE(cupsd.errorLog().find("quorvane://127.0.0.1:9"), std::string::npos);
}

// With default options no notifier is installed under lib/notifier, so the scheduler rejects the
// recipient's scheme. ipptool then fails, and clientOk() turns that into the exception.
TEST(PrivateCupsd, RefusesTheSchemeWithoutAnInstalledNotifier) {
  if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
  PrivateCupsd cupsd;
  cupsd.start();
  EXPECT_THROW(cupsd.subscribe("quorvane://127.0.0.1:9", {"printer-added"}), std::runtime_error);
}

// Calls the receiver with Python's own client and returns what the call gave back.
std::string callReceiver(const quorvane::testsupport::XmlRpcReceiver& receiver,
                         const std::string& call) {
  // The call is pasted in as a Python expression, while the port travels as an argument. A fault
  // is caught and printed, so the script still exits with 0 and the caller can compare the text.
  const std::string script =
      "import sys, xmlrpc.client as x\n"
      "p = x.ServerProxy('http://127.0.0.1:%d/xmlrpc' % int(sys.argv[1]))\n"
      "try:\n"
      "    print(repr(" +
      call +
      "))\n"
      "except x.Fault as f:\n"
      "    print('fault', f.faultCode)\n";
  auto r =
      quorvane::testsupport::run({QUORVANE_PYTHON3, "-c", script, std::to_string(receiver.port())},
                                 quorvane::testsupport::Environment());
  EXPECT_TRUE(r.exitedWith(0)) << r;
  return r.out;
}

TEST(XmlRpcReceiver, RecordsTypedCallsAndRepliesAsTold) {
  quorvane::testsupport::XmlRpcReceiver receiver;
  // The method name holds a hyphen, which Python's p.name syntax cannot express, so getattr() is
  // used.
  EXPECT_EQ(callReceiver(receiver, "getattr(p, 'cups-event.jobEvent')('id', 42, True, [1, 'a'])"),
            "{'rc': 0}\n");
  const struct {
    const char* mode;
    const char* reply;
  } cases[] = {
      {"fault", "fault 4\n"},
      {"rc-error", "{'rc': 2, 'error': 'no such printer'}\n"},
      {"rc-noerror", "{'rc': 2}\n"},
      {"no-rc", "{}\n"},
      {"not-struct", "7\n"},
      {"rc-not-int", "{'rc': '0'}\n"},
      {"error-not-string", "{'rc': 2, 'error': 5}\n"},
  };
  // Each mode stays set until the next setReply(), and each makes one call that the receiver
  // records too.
  for (const auto& c : cases) {
    receiver.setReply(c.mode);
    EXPECT_EQ(callReceiver(receiver, "getattr(p, 'cups-event.serverEvent')('s')"), c.reply)
        << c.mode;
  }
  receiver.setReply("ok");
  // A client keeps using the same address while the receiver is down, so the port must survive
  // stop() and start().
  const uint16_t port = receiver.port();
  receiver.stop();
  receiver.start();
  EXPECT_EQ(receiver.port(), port);
  EXPECT_EQ(callReceiver(receiver, "getattr(p, 'cups-event.printerEvent')('x', -1)"),
            "{'rc': 0}\n");

  auto calls = receiver.calls();
  // One call before the loop, seven in it and one after the restart make nine, so index 8 is the
  // last. The calls made before stop() must still be there.
  ASSERT_EQ(calls.size(), 9u);
  EXPECT_EQ(calls[0].method, "cups-event.jobEvent");
  EXPECT_EQ(calls[0].params, (std::vector<quorvane::testsupport::Param>{
                                 {"string", "id"},
                                 {"int", "42"},
                                 {"boolean", "1"},
                                 {"array", R"([["int", "1"], ["string", "a"]])"}}));
  EXPECT_EQ(calls[8].method, "cups-event.printerEvent");
  EXPECT_EQ(calls[8].params,
            (std::vector<quorvane::testsupport::Param>{{"string", "x"}, {"int", "-1"}}));
}

TEST(XmlRpcReceiver, ParsesTaggedRecords) {
  auto calls = quorvane::testsupport::parseReceivedCalls(
      "{\"method\": \"cups-event.jobEvent\", \"params\": [[\"string\", \"a\\\"b\\\\c\\u00e9\\n\"],"
      " [\"int\", \"42\"]]}\n"
      "{\"method\": \"cups-event.serverEvent\", \"params\": []}\n");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].method, "cups-event.jobEvent");
  ASSERT_EQ(calls[0].params.size(), 2u);
  EXPECT_EQ(calls[0].params[0], (quorvane::testsupport::Param{"string", "a\"b\\c\xC3\xA9\n"}));
  EXPECT_EQ(calls[0].params[1], (quorvane::testsupport::Param{"int", "42"}));
  EXPECT_TRUE(calls[1].params.empty());
}

}  // namespace
