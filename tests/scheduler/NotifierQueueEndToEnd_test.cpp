// The notifier with its durable delivery queue under a real scheduler, with real lp jobs and
// the Python receiver as the server: the server goes down, hangs, or falls behind a burst, the
// notifier is killed, and still every job is counted.

#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DeadLetters.h"
#include "PrivateCupsd.h"
#include "QueuedScheduler.h"
#include "StatusFile.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::notifier::DeliveryStatus;
using quorvane::notifier::inspectDeadLetters;
using quorvane::notifier::readDeliveryStatus;
using quorvane::notifier::statusFilePath;
using quorvane::testsupport::Param;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::PrivateCupsdOptions;
using quorvane::testsupport::QueuedScheduler;
using quorvane::testsupport::waitFor;
using quorvane::testsupport::XmlRpcReceiver;
using std::chrono::milliseconds;
using std::chrono::seconds;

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

class NotifierQueueUnderScheduler : public QueuedScheduler {
 protected:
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

  // The status file once `until` holds for it (the notifier rewrites it at most once a second).
  DeliveryStatus statusWhen(const std::function<bool(const DeliveryStatus&)>& until) {
    DeliveryStatus status;
    const bool held = waitFor(
        [&] {
          std::string error;
          const auto read = readDeliveryStatus(statusFilePath(journal()), error);
          if (read) status = *read;
          return read && until(status);
        },
        milliseconds(30000));
    EXPECT_TRUE(held) << "status file " << statusFilePath(journal());
    return status;
  }

  std::string _markerPrinter = "office";
};

// How many times each (event, job) came, for every job event the receiver got.
std::map<std::pair<std::string, int>, int> callsPerJobEvent(const XmlRpcReceiver& receiver) {
  std::map<std::pair<std::string, int>, int> n;
  for (const auto& call : receiver.calls()) {
    if (call.method == "cups-event.jobEvent" && call.params.size() == 10) {
      ++n[{call.params[2].text, std::stoi(call.params[3].text)}];
    }
  }
  return n;
}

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
  const std::string journal = spoolFile(".journal");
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

// A burst of more jobs than the scheduler keeps (MaxJobs 100) from parallel submitters: each
// job's times must be looked up before the scheduler purges it, so that its job-completed call
// carries them, whether the server takes the events as they come or is down meanwhile.
class BurstBeyondTheHistory : public NotifierQueueUnderScheduler {
 protected:
  void burst(bool serverDown) {
    PrivateCupsdOptions options;
    options.logLevel = "warn";  // debug logging slows the scheduler to the notifier's pace
    options.maxJobs = 100;
    PrivateCupsd& cupsd = startScheduler(options);
    const std::vector<std::string> printers = {"p1", "p2", "p3", "p4"};
    for (const std::string& name : printers) cupsd.addRawPrinter(name);
    _markerPrinter = printers.front();
    cupsd.subscribe(_receiver.recipient(),
                    {"job-created", "job-state-changed", "job-progress", "job-completed"});
    if (serverDown) _receiver.stop();
    const std::vector<int> jobs = cupsd.printInParallel(printers, 8, 19, seconds(240));
    if (serverDown) _receiver.start();
    ASSERT_EQ(jobs.size(), 152u);
    EXPECT_EQ(expectEveryJobOnce(jobs, false), 0u);
    size_t checked = 0;
    for (const auto& call : _receiver.calls()) {
      if (call.params.size() != 10 || call.params[2] != Param{"string", "job-completed"}) continue;
      ++checked;
      EXPECT_NE(call.params[6].text, "0") << "no creation time for job " << call.params[3].text;
      EXPECT_NE(call.params[7].text, "0") << "no completion time for job " << call.params[3].text;
    }
    EXPECT_GE(checked, jobs.size());
  }
};

TEST_F(BurstBeyondTheHistory, EveryJobKeepsItsTimesWithTheServerUp) { burst(false); }

TEST_F(BurstBeyondTheHistory, EveryJobKeepsItsTimesWithTheServerDown) { burst(true); }

// A reverse proxy before a restarting server answers 503 for a while: nothing was taken, so
// every event waits and goes out once, and the status file tells what happened.
TEST_F(NotifierQueueUnderScheduler, A503ForAWhileCostsNoJob) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
  const auto jobs = stream(30, [&](int i) {
    if (i == 8) _receiver.setReply("http-503");
    if (i == 20) _receiver.setReply("ok");
  });
  EXPECT_EQ(expectEveryJobOnce(jobs), 0u);
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, "server busy (HTTP 503 Service Unavailable), "), 1u) << log;
  EXPECT_EQ(countOf(log, "server reachable again"), 1u) << log;
  EXPECT_EQ(countOf(log, " failed: "), 0u) << log;
  EXPECT_EQ(countOf(log, "no connection"), 0u) << log;

  // Two calls for each job, and for the marker job that expectEveryJobOnce printed.
  const size_t calls = 2 * (jobs.size() + 1);
  const DeliveryStatus status =
      statusWhen([&](const DeliveryStatus& s) { return s.accepted >= calls; });
  EXPECT_EQ(status.server, "127.0.0.1:" + std::to_string(_receiver.port()));
  EXPECT_EQ(status.accepted, calls);
  EXPECT_EQ(status.failed, 0u);
  EXPECT_GE(status.retried, 1u);
  EXPECT_EQ(status.lost, 0u);
  EXPECT_EQ(status.setAside, 0u);
  EXPECT_EQ(status.lastFailureReason, "HTTP 503 Service Unavailable");
  EXPECT_GE(status.lastAccepted, status.lastFailure);
  EXPECT_EQ(status.backlog, 0u);
  EXPECT_EQ(status.oldestWaiting, 0);
  EXPECT_FALSE(cupsd.notifierPids().empty());
  EXPECT_EQ(status.pid, cupsd.notifierPids().front());
}

// Two subscriptions to one server start two notifiers for it, and a burst far beyond their
// input pipes comes while the server answers 503: the second notifier takes its events into a
// journal of its own from its first moment on, also while it waits to learn whether the first
// lets the server's journal go, and each delivers every event once the server takes them, so
// that the server gets each event twice.
TEST_F(NotifierQueueUnderScheduler, TwoSubscriptionsToOneServerLoseNoEventOfEither) {
  PrivateCupsdOptions options;
  options.logLevel = "warn";  // debug logging slows the scheduler to the notifiers' pace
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
  const std::vector<std::string> events = {"job-created", "job-state-changed", "job-completed"};
  const int first = cupsd.subscribe(_receiver.recipient(), events);
  const int second = cupsd.subscribe(_receiver.recipient(), events);
  _receiver.setReply("http-503");

  const std::vector<int> jobs =
      cupsd.printInParallel(printers, kSubmitters, kJobsEach, std::chrono::seconds(240));
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kSubmitters * kJobsEach));
  // Both subscriptions were made before the first job: they bring the same events.
  const auto sent = [&] { return static_cast<uint64_t>(cupsd.nextEventId(first) - 1); };
  // Nothing has been delivered: each journal holds every event of its notifier, more than its
  // input pipe (1 MiB at most) could have held.
  const auto holdsAll = [&](const std::string& suffix) {
    std::error_code ec;
    return waiting(suffix) == sent() &&
           std::filesystem::file_size(spoolFile(suffix), ec) >= size_t{1} << 20;
  };
  EXPECT_TRUE(waitFor([&] { return holdsAll(".journal") && holdsAll(".2.journal"); },
                      milliseconds(60000), milliseconds(100)))
      << waiting(".journal") << " and " << waiting(".2.journal") << " waiting of " << sent()
      << " events\n"
      << cupsd.errorLog();
  EXPECT_EQ(cupsd.nextEventId(second), cupsd.nextEventId(first));
  // Both deliver, and both have met the 503.
  const auto retried = [&](const std::string& suffix) {
    std::string error;
    const auto status = readDeliveryStatus(statusFilePath(spoolFile(suffix)), error);
    return status && status->retried > 0;
  };
  EXPECT_TRUE(
      waitFor([&] { return retried(".journal") && retried(".2.journal"); }, milliseconds(60000)))
      << cupsd.errorLog();
  EXPECT_EQ(_receiver.callCount(), 0u);

  _receiver.setReply("ok");
  ASSERT_TRUE(waitFor([&] { return completedJobs(_receiver).size() >= 2 * jobs.size(); },
                      milliseconds(180000), milliseconds(200)))
      << completedJobs(_receiver).size() << " job-completed calls\n"
      << cupsd.errorLog();
  // Each notifier delivers in order: once a job printed now has come twice, every call of
  // either notifier before it has come.
  const int marker = cupsd.print(_markerPrinter);
  ASSERT_TRUE(waitFor(
      [&] {
        const auto got = completedJobs(_receiver);
        return std::count(got.begin(), got.end(), marker) == 2;
      },
      milliseconds(120000), milliseconds(100)))
      << cupsd.errorLog();
  // Every event of each subscription made its call, and the first and last of every job came
  // once from each.
  EXPECT_EQ(_receiver.callCount(), 2 * sent());
  std::map<std::pair<std::string, int>, int> perEvent = callsPerJobEvent(_receiver);
  for (int job : jobs) {
    for (const char* event : {"job-created", "job-completed"}) {
      EXPECT_EQ((perEvent[{event, job}]), 2) << event << " of job " << job;
    }
  }
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, "Unable to send event"), 0u) << log;
  EXPECT_EQ(countOf(log,
                    " stays in use by another notifier process, for another subscription "
                    "to 127.0.0.1:" +
                        std::to_string(_receiver.port()) + ": "),
            1u)
      << log;
  EXPECT_EQ(countOf(log, "event lost"), 0u) << log;
  EXPECT_EQ(countOf(log, " failed: "), 0u) << log;

  // Each notifier keeps its own account of the same calls.
  const size_t calls = _receiver.callCount();
  EXPECT_EQ(calls % 2, 0u);
  for (const std::string& suffix : {std::string(".journal"), std::string(".2.journal")}) {
    const std::string path = statusFilePath(spoolFile(suffix));
    DeliveryStatus status;
    EXPECT_TRUE(waitFor(
        [&] {
          std::string error;
          const auto read = readDeliveryStatus(path, error);
          if (read) status = *read;
          return read && status.accepted == calls / 2;
        },
        milliseconds(30000)))
        << path << ": " << status.accepted << " accepted of " << calls << " calls";
    EXPECT_EQ(status.backlog, 0u) << path;
    EXPECT_EQ(status.lost, 0u) << path;
    EXPECT_EQ(status.failed, 0u) << path;
    EXPECT_EQ(status.lastFailureReason, "HTTP 503 Service Unavailable") << path;
  }
  EXPECT_EQ(cupsd.notifierPids().size(), 2u);
}

// A server that takes each request and answers it after the call's time limit: the event in
// flight is sent once more, and then the notifier waits for the answers, however late.
TEST_F(NotifierQueueUnderScheduler, ALateAnsweringServerGetsEachEventAtMostTwice) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
  size_t lateFrom = 0;
  const auto jobs = stream(20, [&](int i) {
    if (i == 5) {
      lateFrom = _receiver.callCount();
      _receiver.setReply("late-3");
    }
    // Late for long enough to have several calls answered late, whatever the pace.
    if (i == 12) {
      EXPECT_TRUE(
          waitFor([&] { return _receiver.callCount() >= lateFrom + 5; }, milliseconds(60000)));
      _receiver.setReply("ok");
    }
  });
  EXPECT_LE(expectEveryJobOnce(jobs), 1u);
  for (const auto& [event, count] : callsPerJobEvent(_receiver)) {
    EXPECT_LE(count, 2) << event.first << " of job " << event.second;
  }
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, "request sent, no answer within 2 s (it may have been counted), "), 1u)
      << log;
  EXPECT_EQ(countOf(log, "server unreachable"), 0u) << log;
  EXPECT_EQ(countOf(log, " failed: "), 0u) << log;
}

// One event that the server drops the connection on, every time, among 40 good ones: it is
// tried a bounded number of times and set aside, the 40 go on, and a re-queue brings it back.
TEST_F(NotifierQueueUnderScheduler, APoisonEventIsSetAsideAndTheRestGoOn) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-completed"});
  std::vector<int> good;
  int poison = 0;
  for (int i = 0; i < 41; ++i) {
    if (i == 5) _receiver.setReply("drop-job-" + std::to_string(good.back() + 1));
    const int id = cupsd.print("office");
    if (i == 5) {
      ASSERT_EQ(id, good.back() + 1);
      poison = id;
    } else {
      good.push_back(id);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  const auto triesOf = [&](int id) {
    const auto calls = completedJobs(_receiver);
    return std::count(calls.begin(), calls.end(), id);
  };
  ASSERT_TRUE(waitFor(
      [&] {
        for (int id : good) {
          if (triesOf(id) == 0) return false;
        }
        return true;
      },
      milliseconds(120000)))
      << cupsd.errorLog();
  for (int id : good) EXPECT_EQ(triesOf(id), 1) << "job " << id;
  EXPECT_EQ(triesOf(poison), 5);

  const std::string log = cupsd.errorLog();
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  EXPECT_EQ(countOf(log, "[Notifier] quorvane: " + server + ": event set aside in " +
                             quorvane::notifier::deadLetterPath(journal()) +
                             " after 5 tries: job-completed, job " + std::to_string(poison) +
                             " on office: connection closed without an answer; "),
            1u)
      << log;
  std::string error;
  auto dead = inspectDeadLetters(journal(), error);
  if (!dead) FAIL() << error;
  EXPECT_EQ(dead->letters.waiting, 1u);
  const DeliveryStatus status =
      statusWhen([](const DeliveryStatus& s) { return s.accepted >= 40 && s.setAside == 1; });
  EXPECT_EQ(status.deadLetters, 1u);
  EXPECT_EQ(status.lastFailureReason, "connection closed without an answer");

  // The administrator's command, as the scheduler's user: the running notifier delivers it.
  _receiver.setReply("ok");
  quorvane::testsupport::Environment env;
  env.set("CUPS_SERVERROOT", (cupsd.root() / "etc").string());
  const auto requeued =
      quorvane::testsupport::run({"setpriv", "--reuid=lp", "--regid=lp", "--clear-groups", "--",
                                  cupsd.notifierPath(), "--requeue", server},
                                 env);
  ASSERT_TRUE(requeued.exitedWith(0)) << requeued;
  EXPECT_NE(requeued.out.find("1 events set aside for " + server), std::string::npos) << requeued;
  ASSERT_TRUE(waitFor([&] { return triesOf(poison) == 6; }, milliseconds(30000)))
      << cupsd.errorLog();
  ASSERT_TRUE(waitFor(
      [&] {
        auto now = inspectDeadLetters(journal(), error);
        return now && now->letters.waiting == 0 && !now->requeueRequested;
      },
      milliseconds(30000)));
}

// A server that refuses a job's events (a wrong key, say) while the scheduler's short history
// purges the job: the events wait set aside, and once re-queued they go out with the times the
// scheduler knew when they happened.
TEST_F(NotifierQueueUnderScheduler, RefusedEventsKeepTheirTimesThroughTheRequeue) {
  PrivateCupsdOptions options;
  options.maxJobs = 20;
  PrivateCupsd& cupsd = startScheduler(options);
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-completed"});
  _receiver.setReply("rc-error");
  const int refused = cupsd.print("office", {"-t", "refused"});
  std::string error;
  ASSERT_TRUE(waitFor(
      [&] {
        const auto dead = inspectDeadLetters(journal(), error);
        return dead && dead->letters.waiting == 1;
      },
      milliseconds(60000)))
      << cupsd.errorLog();
  long completedAt = 0;
  for (const auto& job : cupsd.jobs("office")) {
    if (job.id == refused) completedAt = job.completedTime;
  }
  ASSERT_GT(completedAt, 0);

  // The history moves on past the refused job.
  _receiver.setReply("ok");
  std::vector<int> later(25);
  for (int& job : later) job = cupsd.print("office");
  ASSERT_TRUE(waitFor(
      [&] {
        const auto got = completedJobs(_receiver);
        return std::find(got.begin(), got.end(), later.back()) != got.end();
      },
      milliseconds(120000)))
      << cupsd.errorLog();
  for (const auto& job : cupsd.jobs("office")) ASSERT_NE(job.id, refused) << "still listed";

  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  quorvane::testsupport::Environment env;
  env.set("CUPS_SERVERROOT", (cupsd.root() / "etc").string());
  const auto requeued =
      quorvane::testsupport::run({"setpriv", "--reuid=lp", "--regid=lp", "--clear-groups", "--",
                                  cupsd.notifierPath(), "--requeue", server},
                                 env);
  ASSERT_TRUE(requeued.exitedWith(0)) << requeued;
  std::vector<quorvane::testsupport::ReceivedCall> calls;
  ASSERT_TRUE(waitFor(
      [&] {
        calls.clear();
        for (const auto& call : _receiver.calls()) {
          if (call.params.size() == 10 && call.params[3].text == std::to_string(refused)) {
            calls.push_back(call);
          }
        }
        return calls.size() == 2;
      },
      milliseconds(60000)))
      << cupsd.errorLog();
  // Refused once, then delivered from the dead letters with what it had: the same call.
  EXPECT_EQ(calls[1].params, calls[0].params);
  EXPECT_EQ(calls[1].params[7], (Param{"int", std::to_string(completedAt)}));
}

// systemd stops cups.service with SIGTERM to the scheduler and to its notifier at the same
// moment; the scheduler then writes its last events and closes the notifier's input. Here the
// notifier has the signal first, the worst order: what the scheduler writes after it is still
// taken, and delivered.
TEST_F(NotifierQueueUnderScheduler, ARestartAsSystemdDoesItLosesNoEvent) {
  PrivateCupsdOptions options;
  options.subscriptionsConf =
      PrivateCupsd::subscriptionsConf(_receiver.recipient(), {"server-started", "server-stopped"});
  PrivateCupsd& cupsd = startScheduler(options);
  constexpr int kRestarts = 3;
  const auto count = [&](const std::string& event) {
    size_t n = 0;
    for (const auto& call : _receiver.calls()) {
      if (call.method == "cups-event.serverEvent" && call.params.size() == 3 &&
          call.params[2].text == event) {
        ++n;
      }
    }
    return n;
  };
  for (int round = 1; round <= kRestarts; ++round) {
    ASSERT_TRUE(waitFor([&] { return count("server-started") >= static_cast<size_t>(round); },
                        milliseconds(30000)))
        << cupsd.errorLog();
    const auto pids = cupsd.notifierPids();
    ASSERT_EQ(pids.size(), 1u);
    const size_t signalled = countOf(cupsd.errorLog(), "SIGTERM: taking ");
    ASSERT_EQ(::kill(pids[0], SIGTERM), 0);
    ASSERT_TRUE(waitFor([&] { return countOf(cupsd.errorLog(), "SIGTERM: taking ") > signalled; },
                        milliseconds(10000)));
    ASSERT_EQ(::kill(cupsd.pid(), SIGTERM), 0);
    cupsd.stop();
    ASSERT_TRUE(waitFor([&] { return cupsd.notifierPids().empty(); }, milliseconds(30000)));
    cupsd.start();
  }
  ASSERT_TRUE(waitFor([&] { return count("server-stopped") >= kRestarts; }, milliseconds(60000)))
      << count("server-stopped") << " server-stopped calls\n"
      << cupsd.errorLog();
  EXPECT_EQ(count("server-stopped"), static_cast<size_t>(kRestarts));
  EXPECT_EQ(countOf(cupsd.errorLog(), "event lost"), 0u) << cupsd.errorLog();
}

// The spool's disk fills while the server is up (a small tmpfs, filled to the last page): the
// events the journal cannot take go straight to the server, in order, and none is lost.
TEST_F(NotifierQueueUnderScheduler, AFullDiskWithTheServerUpCostsNoJob) {
  PrivateCupsd& cupsd = startScheduler();
  const std::string spool = cupsd.spoolDir();
  const auto mounted = quorvane::testsupport::run(
      {"mount", "-t", "tmpfs", "-o", "size=64k,uid=lp,gid=lp,mode=0700", "tmpfs", spool},
      quorvane::testsupport::Environment());
  if (!mounted.exitedWith(0)) GTEST_SKIP() << "cannot mount a tmpfs: " << mounted;
  struct Unmount {
    std::string path;
    ~Unmount() {
      quorvane::testsupport::run({"umount", "-l", path}, quorvane::testsupport::Environment());
    }
  } unmount{spool};

  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-created", "job-completed"});
  std::vector<int> jobs = {cupsd.print("office")};
  ASSERT_TRUE(waitFor([&] { return completedJobs(_receiver).size() == 1; }, milliseconds(30000)));
  // The journal has its first page; the rest of the disk goes to a filler.
  quorvane::testsupport::run({"dd", "if=/dev/zero", "of=" + spool + "/filler", "bs=4k"},
                             quorvane::testsupport::Environment());
  // A busy spell piles up more events than that page holds.
  const auto more = stream(12, [&](int i) {
    if (i == 0) _receiver.setReply("http-503");
    if (i == 10) _receiver.setReply("ok");
  });
  jobs.insert(jobs.end(), more.begin(), more.end());
  EXPECT_EQ(expectEveryJobOnce(jobs), 0u);
  const std::string log = cupsd.errorLog();
  EXPECT_GE(countOf(log,
                    " (No space left on device): forwarding events straight to the server, "
                    "in order, until it can be written again"),
            1u)
      << log;
  EXPECT_EQ(countOf(log, "event lost"), 0u) << log;
}

}  // namespace
