// What the notifier asks a real scheduler: the destination list (to leave out the print
// management system's own printers) and the job list (to complete job events). Events are
// fed by hand with CUPS_SERVER at a private cupsd, so the scheduler's state is exactly what
// the test made it.

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "IppEvents.h"
#include "NotifierRunner.h"
#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using testsupport::encode;
using testsupport::errorLines;
using testsupport::Ipp;
using testsupport::jobEvent;
using testsupport::NotifierRunner;
using testsupport::Param;
using testsupport::printerEvent;

Param str(const std::string& text) { return {"string", text}; }
Param num(long value) { return {"int", std::to_string(value)}; }

class NotifierSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _cupsd.start();
    _notifier.environment().set("CUPS_SERVER", _cupsd.socketPath());
  }

  std::vector<testsupport::ReceivedCall> forward(const std::vector<Ipp>& events) {
    testsupport::RunResult r = _notifier.run(_receiver.recipient(), encode(events));
    EXPECT_TRUE(r.exitedWith(0)) << r;
    EXPECT_EQ(errorLines(r.err), std::vector<std::string>{}) << r.err;
    return _receiver.calls();
  }

  testsupport::PrivateCupsd _cupsd;
  NotifierRunner _notifier;
  testsupport::XmlRpcReceiver _receiver;
};

TEST_F(NotifierSchedulerTest, OwnPrintersAreLeftOutSilently) {
  _cupsd.addPrinter("own", "QUORVANE Print Gateway");
  _cupsd.addPrinter("own-mixed", "QuorVane gateway");
  _cupsd.addPrinter("near", "QUORVAN");  // seven characters of the prefix: not own
  _cupsd.addPrinter("other", "Acme LaserWriter");

  std::vector<Ipp> events;
  for (const char* printer : {"own", "own-mixed", "near", "other"}) {
    events.push_back(jobEvent("job-completed", printer, 1, "doc", 9));
    events.push_back(printerEvent("printer-stopped", printer, 5));
  }
  // A printer the scheduler no longer lists is not known to be own.
  events.push_back(printerEvent("printer-deleted", "gone"));
  // Server events are never filtered.
  events.push_back(printerEvent("server-restarted", "own"));

  std::vector<testsupport::ReceivedCall> calls = forward(events);
  std::vector<std::string> seen;
  seen.reserve(calls.size());
  for (const auto& call : calls) {
    seen.push_back(call.method + " " + call.params.at(2).text + " " +
                   (call.params.size() > 4 ? call.params.at(call.params.size() - 2).text : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "cups-event.jobEvent job-completed near",
                      "cups-event.printerEvent printer-stopped near",
                      "cups-event.jobEvent job-completed other",
                      "cups-event.printerEvent printer-stopped other",
                      "cups-event.printerEvent printer-deleted gone",
                      "cups-event.serverEvent server-restarted ",
                  }));
}

TEST_F(NotifierSchedulerTest, JobEventsAreCompletedFromTheJobList) {
  _cupsd.addPrinter("office", "Acme LaserWriter");
  const int done = _cupsd.print("office", {"-t", "listed title"});
  const int held = _cupsd.print("office", {"-H", "hold"});
  // The reference: the scheduler's own job records, asked for through libcups.
  cups_job_t doneJob{}, heldJob{};
  ASSERT_TRUE(testsupport::waitFor(
      [&] {
        http_t* http = httpConnect2(_cupsd.socketPath().c_str(), 0, nullptr, AF_UNSPEC,
                                    HTTP_ENCRYPTION_IF_REQUESTED, 1, 5000, nullptr);
        if (!http) return false;
        cups_job_t* jobs = nullptr;
        int count = cupsGetJobs2(http, &jobs, "office", 0, CUPS_WHICHJOBS_ALL);
        for (int i = 0; i < count; ++i) {
          if (jobs[i].id == done) doneJob = jobs[i];
          if (jobs[i].id == held) heldJob = jobs[i];
        }
        cupsFreeJobs(count, jobs);  // the copies keep only numbers
        httpClose(http);
        return doneJob.completed_time > 0 && heldJob.id == held;
      },
      std::chrono::seconds(60)));
  ASSERT_GT(doneJob.creation_time, 0);
  ASSERT_GT(heldJob.creation_time, 0);
  ASSERT_EQ(heldJob.completed_time, 0);

  std::vector<Ipp> events;
  // Scheduler printer names ignore case; the call carries the name as the job list gives it.
  events.push_back(jobEvent("job-completed", "OFFICE", done, "name from the event", 9));
  events.push_back(jobEvent("job-created", "office", held, "held", 4));
  events.push_back(jobEvent("job-completed", "office", 999, "purged", 7));

  std::vector<testsupport::ReceivedCall> calls = forward(events);
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<Param> credentials{str(QUORVANE_API_ID), str(QUORVANE_API_KEY)};
  auto expect = [&](std::vector<Param> rest) {
    rest.insert(rest.begin(), credentials.begin(), credentials.end());
    return rest;
  };
  // Name and state always come from the notification, the times and printer from the list.
  EXPECT_EQ(calls[0].params, expect({str("job-completed"), num(done), str("name from the event"),
                                     num(9), num(doneJob.creation_time),
                                     num(doneJob.completed_time), str("office"), num(3)}));
  EXPECT_EQ(calls[1].params, expect({str("job-created"), num(held), str("held"), num(4),
                                     num(heldJob.creation_time), num(0), str("office"), num(3)}));
  EXPECT_EQ(calls[2].params, expect({str("job-completed"), num(999), str("purged"), num(7), num(0),
                                     num(0), str("office"), num(3)}));
}

}  // namespace
}  // namespace quorvane::notifier
