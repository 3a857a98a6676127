// The installed notifier under a real scheduler: events go from cupsd through the notifier to
// Python's XML-RPC server, and failures land in the scheduler's error log.

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::testsupport::Param;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::ReceivedCall;
using quorvane::testsupport::XmlRpcReceiver;
using std::chrono::milliseconds;

constexpr milliseconds kEventLimit{60000};

Param str(const std::string& text) { return {"string", text}; }
Param num(long value) { return {"int", std::to_string(value)}; }

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::string describe(const std::vector<ReceivedCall>& calls) {
  std::string out;
  for (const auto& c : calls) {
    std::ostringstream line;
    line << c << "\n";
    out += line.str();
  }
  return out;
}

class NotifierUnderScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
  }

  // Starts the scheduler with the built notifier installed as the `quorvane` scheme.
  PrivateCupsd& startScheduler(const std::string& subscriptionsConf = "") {
    PrivateCupsdOptions options;
    options.notifier = QUORVANE_NOTIFIER_BINARY;
    options.subscriptionsConf = subscriptionsConf;
    _cupsd = std::make_unique<PrivateCupsd>(options);
    _cupsd->start();
    return *_cupsd;
  }

  // Waits until `count` calls arrived, then returns them.
  std::vector<ReceivedCall> awaitCalls(size_t count) {
    EXPECT_TRUE(_receiver.waitForCalls(count, kEventLimit))
        << "expected " << count << " calls, got:\n"
        << describe(_receiver.calls()) << "error_log:\n"
        << _cupsd->errorLog();
    return _receiver.calls();
  }

  std::vector<Param> jobParams(const std::string& event, const PrivateCupsd::Job& job,
                               const std::string& printerState) {
    return {str(QUORVANE_API_ID),  str(QUORVANE_API_KEY),  str(event),
            num(job.id),           str(job.title),         num(job.state),
            num(job.creationTime), num(job.completedTime), str(job.dest),
            {"int", printerState}};
  }

  XmlRpcReceiver _receiver;
  std::unique_ptr<PrivateCupsd> _cupsd;
};

TEST_F(NotifierUnderScheduler, ForwardsJobsOfOtherPrintersWithTheJobListsDetails) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.addPrinter("mirror", "QUORVANE Virtual Printer");
  cupsd.addPrinter("shadow", "Quorvane mirror, lower case");
  cupsd.addPrinter("almost", "QUORVAN Eleven");  // 7 characters of the prefix: not own
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});

  // Own printers' jobs first: once the last job's events are in, theirs would have been too.
  cupsd.print("mirror", {"-t", "mirrored"});
  cupsd.print("shadow", {"-t", "shadowed"});
  const int first = cupsd.print("office", {"-t", "quarterly report"});
  const int second = cupsd.print("almost", {"-t", "near miss"});
  auto calls = awaitCalls(4);
  ASSERT_EQ(calls.size(), 4u) << describe(calls);

  auto office = cupsd.jobs("office");
  auto almost = cupsd.jobs("almost");
  ASSERT_EQ(office.size(), 1u);
  ASSERT_EQ(almost.size(), 1u);
  ASSERT_EQ(office[0].id, first);
  ASSERT_EQ(almost[0].id, second);
  EXPECT_EQ(office[0].state, 9);

  // job-created comes while lp still sends the document (the job is held, 4). The notifier
  // asks for the times when it handles the event, by which time the job may be done; the
  // printer state is whatever the scheduler reported with the event.
  const struct {
    const ReceivedCall& call;
    const std::string event;
    const PrivateCupsd::Job& job;
  } expected[] = {{calls[0], "job-created", office[0]},
                  {calls[1], "job-completed", office[0]},
                  {calls[2], "job-created", almost[0]},
                  {calls[3], "job-completed", almost[0]}};
  for (const auto& e : expected) {
    SCOPED_TRACE(e.event + " " + std::to_string(e.job.id));
    EXPECT_EQ(e.call.method, "cups-event.jobEvent");
    ASSERT_EQ(e.call.params.size(), 10u) << e.call;
    PrivateCupsd::Job job = e.job;
    if (e.event == "job-created") {
      job.state = 4;
      if (e.call.params[7] == num(0)) job.completedTime = 0;
    }
    EXPECT_EQ(e.call.params, jobParams(e.event, job, e.call.params[9].text)) << e.call;
    int printerState = std::atoi(e.call.params[9].text.c_str());
    EXPECT_TRUE(printerState >= 3 && printerState <= 5) << e.call;
  }
  EXPECT_GE(office[0].completedTime, office[0].creationTime);
}

TEST_F(NotifierUnderScheduler, ForwardsPrinterEventsExceptForOwnPrinters) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.subscribe(_receiver.recipient(), {"printer-added", "printer-stopped", "printer-deleted"});

  cupsd.addPrinter("mirror", "QUORVANE Virtual Printer");
  cupsd.clientOk({"cupsdisable", "-h", cupsd.socketPath(), "mirror"});
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.clientOk({"cupsdisable", "-h", cupsd.socketPath(), "office"});
  auto calls = awaitCalls(2);
  ASSERT_EQ(calls.size(), 2u) << describe(calls);
  EXPECT_EQ(calls[0].method, "cups-event.printerEvent");
  ASSERT_EQ(calls[0].params.size(), 5u) << calls[0];
  EXPECT_EQ(calls[0].params,
            (std::vector<Param>{str(QUORVANE_API_ID), str(QUORVANE_API_KEY), str("printer-added"),
                                str("office"), calls[0].params[4]}));
  EXPECT_EQ(calls[0].params[4].type, "int");
  EXPECT_EQ(calls[1].method, "cups-event.printerEvent");
  EXPECT_EQ(calls[1].params, (std::vector<Param>{str(QUORVANE_API_ID), str(QUORVANE_API_KEY),
                                                 str("printer-stopped"), str("office"), num(5)}));

  // A deleted printer is no longer listed, so its make-and-model is unknown and its deletion
  // is forwarded whatever it was.
  cupsd.deletePrinter("mirror");
  calls = awaitCalls(3);
  ASSERT_EQ(calls.size(), 3u) << describe(calls);
  EXPECT_EQ(calls[2].method, "cups-event.printerEvent");
  ASSERT_EQ(calls[2].params.size(), 5u);
  EXPECT_EQ(calls[2].params[2], str("printer-deleted"));
  EXPECT_EQ(calls[2].params[3], str("mirror"));
}

TEST_F(NotifierUnderScheduler, ForwardsServerEventsWithThreeStrings) {
  // Only a subscription that exists before the scheduler starts sees server-started.
  PrivateCupsd& cupsd = startScheduler(PrivateCupsd::subscriptionsConf(
      _receiver.recipient(), {"server-started", "server-restarted", "server-audit"}));
  auto calls = awaitCalls(1);
  cupsd.restart();
  calls = awaitCalls(2);
  // An operation the scheduler does not support is audited.
  cupsd.ippOperation("0x4FFF");
  calls = awaitCalls(3);
  ASSERT_EQ(calls.size(), 3u) << describe(calls);
  const char* events[] = {"server-started", "server-restarted", "server-audit"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].method, "cups-event.serverEvent");
    EXPECT_EQ(calls[i].params,
              (std::vector<Param>{str(QUORVANE_API_ID), str(QUORVANE_API_KEY), str(events[i])}));
  }
}

TEST_F(NotifierUnderScheduler, LogsOneLinePerEventWhileTheReceiverIsDown) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-completed"});
  const std::string failure =
      "[Notifier] quorvane: call to 127.0.0.1:" + std::to_string(_receiver.port()) +
      " failed: no connection\n";

  _receiver.stop();
  cupsd.print("office");
  cupsd.print("office");
  EXPECT_TRUE(quorvane::testsupport::waitFor(
      [&] { return countOf(cupsd.errorLog(), failure) >= 2; }, kEventLimit))
      << cupsd.errorLog();

  _receiver.start();
  const int third = cupsd.print("office");
  auto calls = awaitCalls(1);
  ASSERT_EQ(calls.size(), 1u) << describe(calls);
  ASSERT_EQ(calls[0].params.size(), 10u);
  EXPECT_EQ(calls[0].params[3], num(third));
  // Each lost event was reported once, filed at the scheduler's error level.
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, failure), 2u) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("failed: no connection") != std::string::npos) {
      EXPECT_EQ(line.rfind("E [", 0), 0u) << line;
    }
  }
}

// Pitfall of the real scheduler: while the notifier is busy, cupsd queues about 147 events in
// the pipe and drops the rest. The jobs go in batches small enough for that queue, each one
// waited for, so a lost or doubled event is the notifier's doing.
TEST_F(NotifierUnderScheduler, ForwardsEveryEventOfABurstExactlyOnce) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  const int sub = cupsd.subscribe(
      _receiver.recipient(),
      {"job-created", "job-state-changed", "job-completed", "printer-state-changed"});

  constexpr int kJobs = 100;
  constexpr int kBatch = 10;
  std::vector<int> jobIds;
  auto completed = [&] {
    std::set<std::string> ids;
    for (const auto& call : _receiver.calls()) {
      if (call.params.size() == 10 && call.params[2] == str("job-completed")) {
        ids.insert(call.params[3].text);
      }
    }
    return ids.size();
  };
  for (int batch = 0; batch < kJobs / kBatch; ++batch) {
    for (int i = 0; i < kBatch; ++i) jobIds.push_back(cupsd.print("office"));
    ASSERT_TRUE(
        quorvane::testsupport::waitFor([&] { return completed() == jobIds.size(); }, kEventLimit))
        << "batch " << batch << ": " << completed() << " jobs completed at the receiver";
  }

  // Calls go out in the order of the events: once one more job has its job-completed call, a
  // doubled call of any event before it has come too. The scheduler counts the subscription's
  // events; the last ones may still be on the way.
  jobIds.push_back(cupsd.print("office"));
  const auto generated = [&] { return static_cast<size_t>(cupsd.nextEventId(sub) - 1); };
  EXPECT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        return completed() == jobIds.size() && _receiver.callCount() >= generated() &&
               generated() >= size_t{3} * kJobs;
      },
      kEventLimit));
  auto calls = _receiver.calls();
  EXPECT_EQ(calls.size(), generated());

  std::map<std::string, std::map<std::string, int>> perJob;  // job id -> event -> calls
  size_t printerEvents = 0;
  for (const auto& call : calls) {
    if (call.method == "cups-event.printerEvent") {
      ++printerEvents;
      continue;
    }
    ASSERT_EQ(call.method, "cups-event.jobEvent") << call;
    ASSERT_EQ(call.params.size(), 10u) << call;
    ++perJob[call.params[3].text][call.params[2].text];
  }
  EXPECT_GT(printerEvents, 0u);
  ASSERT_EQ(perJob.size(), jobIds.size());
  for (int id : jobIds) {
    const auto& events = perJob[std::to_string(id)];
    EXPECT_EQ(events.count("job-created") ? events.at("job-created") : 0, 1) << id;
    EXPECT_EQ(events.count("job-completed") ? events.at("job-completed") : 0, 1) << id;
  }
}

// Jobs that never print: created held and then canceled, they stay in the history as finished
// jobs, quicker to make than printed ones.
void addHistory(PrivateCupsd& cupsd, const std::vector<std::string>& printers, int jobs) {
  http_t* http = httpConnect2(cupsd.socketPath().c_str(), 0, nullptr, AF_UNSPEC,
                              HTTP_ENCRYPTION_IF_REQUESTED, 1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  cups_option_t* options = nullptr;
  const int count = cupsAddOption("job-hold-until", "indefinite", 0, &options);
  for (int i = 0; i < jobs; ++i) {
    const std::string& printer = printers[static_cast<size_t>(i) % printers.size()];
    ASSERT_GT(cupsCreateJob(http, printer.c_str(), "history", count, options), 0)
        << cupsLastErrorString();
  }
  cupsFreeOptions(count, options);
  httpClose(http);
  cupsd.clientOk({"cancel", "-h", cupsd.socketPath(), "-a"});
}

// What lost events before: parallel submitters pushing jobs as fast as the scheduler takes
// them onto many queues with a long job history. The scheduler writes each notification into
// the notifier's pipe without waiting and drops it when the pipe is full, so every job must
// still get exactly one job-completed call and the scheduler must log no lost event.
TEST_F(NotifierUnderScheduler, KeepsUpWithParallelSubmittersOverALongHistory) {
  PrivateCupsdOptions options;
  options.notifier = QUORVANE_NOTIFIER_BINARY;
  // Debug logging slows the scheduler down to the notifier's pace and hides the fault.
  options.logLevel = "warn";
  options.maxJobs = 5000;
  _cupsd = std::make_unique<PrivateCupsd>(options);
  PrivateCupsd& cupsd = *_cupsd;
  cupsd.start();

  constexpr int kPrinters = 20;
  constexpr int kHistory = 500;
  constexpr int kSubmitters = 3;
  constexpr int kJobsEach = 100;
  std::vector<std::string> printers;
  for (int i = 1; i <= kPrinters; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "p%03d", i);
    printers.emplace_back(name);
    cupsd.addRawPrinter(name);
  }
  addHistory(cupsd, printers, kHistory);
  const int sub =
      cupsd.subscribe(_receiver.recipient(), {"job-created", "job-state-changed", "job-completed"});

  std::vector<int> jobIds =
      cupsd.printInParallel(printers, kSubmitters, kJobsEach, std::chrono::seconds(120));
  ASSERT_EQ(jobIds.size(), static_cast<size_t>(kSubmitters * kJobsEach));

  auto completedCalls = [&] {
    std::map<std::string, int> perJob;
    for (const auto& call : _receiver.calls()) {
      if (call.params.size() == 10 && call.params[2] == str("job-completed")) {
        ++perJob[call.params[3].text];
      }
    }
    return perJob;
  };
  const auto generated = [&] { return static_cast<size_t>(cupsd.nextEventId(sub) - 1); };
  EXPECT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        return completedCalls().size() >= jobIds.size() && _receiver.callCount() >= generated();
      },
      milliseconds(60000), milliseconds(200)))
      << completedCalls().size() << " of " << jobIds.size() << " jobs completed at the receiver";
  // Calls go out in the order of the events: once one more job, printed after all the others
  // had completed, has its job-completed call, a doubled call of any of theirs has come too.
  jobIds.push_back(cupsd.print(printers.front()));
  EXPECT_TRUE(quorvane::testsupport::waitFor(
      [&] {
        return completedCalls().count(std::to_string(jobIds.back())) == 1 &&
               _receiver.callCount() >= generated();
      },
      milliseconds(60000), milliseconds(200)));

  const auto perJob = completedCalls();
  for (int id : jobIds) {
    const auto found = perJob.find(std::to_string(id));
    EXPECT_EQ(found == perJob.end() ? 0 : found->second, 1) << "job-completed calls for " << id;
  }
  EXPECT_EQ(_receiver.callCount(), generated());
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, "Unable to send event"), 0u) << log;
}

}  // namespace
