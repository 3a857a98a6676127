// The notifier with its durable delivery queue under a real scheduler, with real lp jobs and
// the Python receiver as the server: the server goes down, hangs, or falls behind a burst, the
// notifier is killed, and still every job is counted.

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::testsupport::Param;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::waitFor;
using quorvane::testsupport::XmlRpcReceiver;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kQueueConfig =
    "SpoolDir @T@/quorvane-spool\n"
    "RetryInterval 1\n"
    "CallTimeout 2\n";

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// The job ids of the job-completed calls, in the order they arrived.
std::vector<int> completedJobs(const XmlRpcReceiver& receiver) {
  std::vector<int> ids;
  for (const auto& call : receiver.calls()) {
    if (call.params.size() == 10 && call.params[2] == Param{"string", "job-completed"}) {
      ids.push_back(std::stoi(call.params[3].text));
    }
  }
  return ids;
}

class NotifierQueueUnderScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
  }

  PrivateCupsd& startScheduler(PrivateCupsdOptions options = {}) {
    options.notifier = QUORVANE_NOTIFIER_BINARY;
    options.notifierConfig = kQueueConfig;
    _cupsd = std::make_unique<PrivateCupsd>(options);
    _cupsd->start();
    return *_cupsd;
  }

  // Every submitted job has its job-completed call; returns how many came twice, and fails
  // when one is missing, comes more often, or arrives out of order.
  size_t expectEveryJobOnce(const std::vector<int>& jobs, bool inOrder = true) {
    const bool all = waitFor(
        [&] {
          const auto got = completedJobs(_receiver);
          return std::set<int>(got.begin(), got.end()).size() >= jobs.size();
        },
        milliseconds(120000), milliseconds(100));
    // Calls leave the journal in the order of the events: once one more job, printed now, has
    // its call, a doubled call of any event before it has come too.
    const int marker = _cupsd->print(_markerPrinter);
    EXPECT_TRUE(waitFor(
        [&] {
          const auto got = completedJobs(_receiver);
          return std::find(got.begin(), got.end(), marker) != got.end();
        },
        milliseconds(120000), milliseconds(100)));
    std::vector<int> got = completedJobs(_receiver);
    got.erase(std::find(got.begin(), got.end(), marker), got.end());
    EXPECT_TRUE(all) << got.size() << " job-completed calls for " << jobs.size() << " jobs\n"
                     << _cupsd->errorLog();
    std::map<int, int> perJob;
    for (int id : got) ++perJob[id];
    size_t twice = 0;
    for (int id : jobs) {
      EXPECT_GE(perJob[id], 1) << "job " << id << " lost";
      EXPECT_LE(perJob[id], 2) << "job " << id;
      if (perJob[id] == 2) ++twice;
    }
    EXPECT_EQ(perJob.size(), jobs.size());
    if (inOrder) {
      for (size_t i = 1; i < got.size(); ++i) {
        // A call sent again comes right after the first one, or not at all.
        EXPECT_GE(got[i], got[i - 1]) << "job-completed out of order at call " << i;
      }
    }
    return twice;
  }

  // Jobs onto one printer at a steady pace; `at(i)` runs before the i-th.
  std::vector<int> stream(int count, const std::function<void(int)>& at) {
    std::vector<int> jobs;
    for (int i = 0; i < count; ++i) {
      at(i);
      jobs.push_back(_cupsd->print("office"));
      std::this_thread::sleep_for(milliseconds(100));
    }
    return jobs;
  }

  XmlRpcReceiver _receiver;
  std::unique_ptr<PrivateCupsd> _cupsd;
  std::string _markerPrinter = "office";
};

TEST_F(NotifierQueueUnderScheduler, AServerRestartCostsNoJob) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
  const auto jobs = stream(30, [&](int i) {
    if (i == 8) _receiver.stop();
    if (i == 20) _receiver.start();
  });
  EXPECT_EQ(expectEveryJobOnce(jobs), 0u);
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, "server unreachable, "), 1u) << log;
  EXPECT_EQ(countOf(log, "server reachable again"), 1u) << log;
  EXPECT_EQ(countOf(log, " failed: "), 0u) << log;
}

TEST_F(NotifierQueueUnderScheduler, AHungServerCostsNoJobAndAtMostOneComesTwice) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
  const auto jobs = stream(30, [&](int i) {
    if (i == 8) _receiver.setReply("hang");
    if (i == 20) _receiver.setReply("ok");
  });
  EXPECT_LE(expectEveryJobOnce(jobs), 1u);
  EXPECT_EQ(countOf(cupsd.errorLog(), " failed: "), 0u) << cupsd.errorLog();
}

TEST_F(NotifierQueueUnderScheduler, AKilledNotifierLosesNothingItHadTaken) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
  _receiver.stop();
  std::vector<int> jobs = stream(10, [](int) {});
  ASSERT_TRUE(
      waitFor([&] { return cupsd.errorLog().find("server unreachable, ") != std::string::npos; },
              milliseconds(30000)));
  const auto pids = cupsd.notifierPids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  // The scheduler starts a new notifier at the next event once it has reaped this one.
  const std::string reaped = "PID " + std::to_string(pids[0]) + " (";
  ASSERT_TRUE(waitFor([&] { return cupsd.errorLog().find(reaped) != std::string::npos; },
                      milliseconds(10000)))
      << cupsd.errorLog();
  _receiver.start();
  const auto more = stream(5, [](int) {});
  jobs.insert(jobs.end(), more.begin(), more.end());
  EXPECT_LE(expectEveryJobOnce(jobs), 1u);
}

// Jobs onto many queues from parallel submitters while the server hangs: far more events than
// the notifier's input pipe holds. The scheduler drops whatever does not fit, so the intake
// must keep taking them into the journal while the first call waits for an answer.
TEST_F(NotifierQueueUnderScheduler, ABurstFarBeyondThePipeIsTakenWhole) {
  PrivateCupsdOptions options;
  options.logLevel = "warn";  // debug logging slows the scheduler to the notifier's pace
  options.maxJobs = 5000;
  PrivateCupsd& cupsd = startScheduler(options);
  constexpr int kPrinters = 20;
  constexpr int kSubmitters = 4;
  constexpr int kJobsEach = 250;
  std::vector<std::string> printers;
  for (int i = 1; i <= kPrinters; ++i) {
    char name[16];
    std::snprintf(name, sizeof(name), "p%03d", i);
    cupsd.addRawPrinter(name);
    printers.emplace_back(name);
  }
  _markerPrinter = printers.front();
  const int sub =
      cupsd.subscribe(_receiver.recipient(), {"job-created", "job-state-changed", "job-completed"});
  _receiver.setReply("hang");

  const std::vector<int> jobs =
      cupsd.printInParallel(printers, kSubmitters, kJobsEach, std::chrono::seconds(240));
  // Nothing has been delivered yet: the journal holds every event the notifier took, far more
  // than its input pipe (1 MiB at most) could have held.
  const std::string journal =
      cupsd.spoolDir() + "/127.0.0.1-" + std::to_string(_receiver.port()) + ".journal";
  const auto events = [&] { return static_cast<size_t>(cupsd.nextEventId(sub) - 1); };
  EXPECT_TRUE(waitFor(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(journal, ec) >= size_t{1} << 20 && events() >= 3000;
      },
      milliseconds(30000)))
      << events() << " events";

  _receiver.setReply("ok");
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kSubmitters * kJobsEach));
  EXPECT_LE(expectEveryJobOnce(jobs, false), 1u);
  EXPECT_EQ(countOf(cupsd.errorLog(), "Unable to send event"), 0u) << cupsd.errorLog();
}

}  // namespace
