// The delivery queue's look-ups under a real scheduler: what the server gets is what the
// scheduler knew when the event happened, however long the server was away, whatever the
// scheduler purged or changed meanwhile, and a killed notifier changes nothing of it.

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "PrivateCupsd.h"
#include "QueuedScheduler.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::testsupport::Param;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::QueuedScheduler;
using quorvane::testsupport::ReceivedCall;
using quorvane::testsupport::waitFor;
using quorvane::testsupport::XmlRpcReceiver;
using std::chrono::milliseconds;

constexpr const char* kOwnModel = "QUORVANE Test Printer";
constexpr const char* kOtherModel = "Acme LaserWriter 9";

// The job-completed calls for jobs that completed (job-state 9), by job id.
std::map<int, ReceivedCall> completedCalls(const XmlRpcReceiver& receiver) {
  std::map<int, ReceivedCall> calls;
  for (const auto& call : receiver.calls()) {
    if (call.params.size() == 10 && call.params[2] == Param{"string", "job-completed"} &&
        call.params[5].text == "9") {
      calls.emplace(std::stoi(call.params[3].text), call);
    }
  }
  return calls;
}

// Every job id any job call names.
std::set<int> calledJobs(const XmlRpcReceiver& receiver) {
  std::set<int> ids;
  for (const auto& call : receiver.calls()) {
    if (call.method == "cups-event.jobEvent") ids.insert(std::stoi(call.params[3].text));
  }
  return ids;
}

class LookupsAtIntake : public QueuedScheduler {
 protected:
  // Waits until each of `jobs` is listed as completed, and keeps what the list says of it.
  void recordCompleted(const std::string& printer, const std::vector<int>& jobs) {
    ASSERT_TRUE(waitFor(
        [&] {
          for (const auto& job : _cupsd->jobs(printer)) {
            if (job.completedTime != 0) _listed[job.id] = job;
          }
          for (int id : jobs) {
            if (_listed.count(id) == 0) return false;
          }
          return true;
        },
        milliseconds(60000), milliseconds(50)));
  }

  // The call for each job carries the times the scheduler listed for it.
  void expectListedTimes(const std::vector<int>& jobs, const std::string& printer) {
    ASSERT_TRUE(waitFor(
        [&] {
          const auto calls = completedCalls(_receiver);
          for (int id : jobs) {
            if (calls.count(id) == 0) return false;
          }
          return true;
        },
        milliseconds(120000), milliseconds(100)))
        << completedCalls(_receiver).size() << " of " << jobs.size() << " calls\n"
        << _cupsd->errorLog();
    const auto calls = completedCalls(_receiver);
    for (int id : jobs) {
      const auto& call = calls.at(id);
      const auto& listed = _listed.at(id);
      EXPECT_NE(listed.creationTime, 0);
      EXPECT_NE(listed.completedTime, 0);
      EXPECT_EQ(call.params[6], (Param{"int", std::to_string(listed.creationTime)})) << id;
      EXPECT_EQ(call.params[7], (Param{"int", std::to_string(listed.completedTime)})) << id;
      EXPECT_EQ(call.params[8], (Param{"string", printer})) << id;
    }
  }

  void outageLongerThanTheHistory(bool killMidway) {
    PrivateCupsdOptions options;
    options.maxJobs = 20;
    options.logLevel = "warn";
    PrivateCupsd& cupsd = startScheduler(options);
    cupsd.addPrinter("office", kOtherModel);
    cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
    _receiver.stop();

    constexpr int kBatches = 7;
    constexpr int kBatch = 12;  // below MaxJobs: each batch is listed whole once done
    std::vector<int> jobs;
    for (int b = 0; b < kBatches; ++b) {
      std::vector<int> batch;
      batch.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) batch.push_back(cupsd.print("office"));
      recordCompleted("office", batch);
      jobs.insert(jobs.end(), batch.begin(), batch.end());
      if (killMidway && b == kBatches / 2) {
        // Once what was taken is looked up, the notifier dies without a word.
        const uint64_t events = 2 * jobs.size();
        ASSERT_TRUE(waitFor([&] { return waiting(".journal") == events; }, milliseconds(30000)))
            << waiting(".journal") << " events for " << jobs.size() << " jobs";
        ASSERT_TRUE(waitFor([&] { return waiting(".facts") == events; }, milliseconds(30000)))
            << waiting(".facts");
        const auto pids = cupsd.notifierPids();
        ASSERT_EQ(pids.size(), 1u);
        ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
        ASSERT_TRUE(waitFor([&] { return cupsd.notifierPids().empty(); }, milliseconds(10000)));
      }
    }
    // The scheduler has long forgotten the first jobs.
    for (const auto& job : cupsd.jobs("office")) ASSERT_NE(job.id, jobs.front());

    _receiver.start();
    expectListedTimes(jobs, "office");
    // Delivered answers leave the facts file with their events.
    EXPECT_TRUE(waitFor([&] { return waiting(".facts") == 0; }, milliseconds(30000)))
        << waiting(".facts");
  }

  std::map<int, PrivateCupsd::Job> _listed;
};

TEST_F(LookupsAtIntake, JobTimesOutliveAnOutageLongerThanTheSchedulersHistory) {
  outageLongerThanTheHistory(false);
}

TEST_F(LookupsAtIntake, JobTimesOutliveANotifierKilledInTheMiddleOfTheOutage) {
  outageLongerThanTheHistory(true);
}

// An own printer and another one, then each name given to a printer of the other kind while
// their jobs' events wait: the waiting events keep the classification of their time.
TEST_F(LookupsAtIntake, APrinterRenamedOrDeletedWhileItsEventsWaitKeepsItsClassification) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", kOtherModel);
  cupsd.addPrinter("own", kOwnModel);
  cupsd.subscribe(_receiver.recipient(), {"job-completed", "printer-added", "printer-deleted",
                                          "printer-modified", "printer-config-changed"});
  _receiver.stop();
  const std::vector<int> officeJobs = {cupsd.print("office"), cupsd.print("office")};
  const std::vector<int> ownJobs = {cupsd.print("own"), cupsd.print("own")};
  recordCompleted("office", officeJobs);
  ASSERT_TRUE(waitFor([&] { return waiting(".facts") == 4; }, milliseconds(30000)))
      << waiting(".facts");

  cupsd.deletePrinter("own");
  cupsd.addPrinter("own", kOtherModel);
  cupsd.deletePrinter("office");
  cupsd.addPrinter("office", kOwnModel);
  const int nowOwn = cupsd.print("office");
  const int nowOther = cupsd.print("own");

  _receiver.start();
  ASSERT_TRUE(
      waitFor([&] { return completedCalls(_receiver).count(nowOther) == 1; }, milliseconds(60000)))
      << cupsd.errorLog();
  ASSERT_TRUE(waitFor([&] { return waiting(".journal") == 0; }, milliseconds(30000)));
  const std::set<int> called = calledJobs(_receiver);
  for (int id : ownJobs) EXPECT_EQ(called.count(id), 0u) << "own printer's job " << id;
  EXPECT_EQ(called.count(nowOwn), 0u);
  expectListedTimes(officeJobs, "office");
}

// A printer's make-and-model changed with lpadmin -P, then -m, shows in the next job's
// classification: the change's printer-modified drops what the notifier had cached.
TEST_F(LookupsAtIntake, AChangedMakeAndModelShowsInTheNextEvent) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", kOtherModel);
  cupsd.subscribe(_receiver.recipient(), {"job-completed", "printer-added", "printer-deleted",
                                          "printer-modified", "printer-config-changed"});
  const int before = cupsd.print("office");
  ASSERT_TRUE(
      waitFor([&] { return completedCalls(_receiver).count(before) == 1; }, milliseconds(60000)));
  cupsd.addPrinter("office", kOwnModel);  // lpadmin -p office -P with the own printer's PPD
  const int own = cupsd.print("office");
  cupsd.clientOk({"lpadmin", "-h", cupsd.socketPath(), "-p", "office", "-m", "raw"});
  const int after = cupsd.print("office");
  ASSERT_TRUE(
      waitFor([&] { return completedCalls(_receiver).count(after) == 1; }, milliseconds(60000)))
      << cupsd.errorLog();
  EXPECT_EQ(calledJobs(_receiver).count(own), 0u);
}

}  // namespace
