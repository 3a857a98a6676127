// The look-ups of the delivery queue against a real scheduler's job history: however the
// queue groups and orders its questions (one per run of a printer's job ids, answers kept per
// job), each event goes out in the order it came, with what the notifier without the queue
// sends for it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "IppEvents.h"
#include "NotifierRunner.h"
#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace quorvane::notifier {
namespace {

using std::chrono::milliseconds;
using testsupport::encode;
using testsupport::jobEvent;
using testsupport::NotifierRunner;
using testsupport::ReceivedCall;
using testsupport::writeFile;
using testsupport::XmlRpcReceiver;

// Job states as IPP numbers them. An event carries the state its case gives it, whatever the
// scheduler's history says by then.
constexpr int kPending = 3;
constexpr int kProcessing = 5;
constexpr int kCompleted = 9;

// The fixture runs one private scheduler with two printers and a finished job history. Both ways
// of running the notifier look up that same history, so their calls can be compared parameter by
// parameter.
class NotifierJobLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root";
    _cupsd.start();
    _cupsd.addPrinter("office", "Acme LaserWriter 9");
    _cupsd.addPrinter("lab", "Acme LaserWriter 9");
    // Printing by turns interleaves the two printers' job ids, since the scheduler numbers jobs in
    // one sequence. If the ids start at 1, office gets 1, 3, 5 and lab gets 2, 4, 6.
    for (int i = 0; i < 3; ++i) {
      _office.push_back(_cupsd.print("office"));
      _lab.push_back(_cupsd.print("lab"));
    }
    // All six jobs (three on each of two printers) must have a completion time before any look-up.
    // A job finishing between the plain and the queued run would give them different answers.
    ASSERT_TRUE(testsupport::waitFor(
        [&] {
          int done = 0;
          for (const char* printer : {"office", "lab"}) {
            for (const auto& job : _cupsd.jobs(printer)) done += job.completedTime != 0 ? 1 : 0;
          }
          return done == 6;
        },
        milliseconds(30000)))
        << _cupsd.errorLog();
    _notifier.environment().set("CUPS_SERVER", _cupsd.socketPath());
  }

  // The printer and the job id are set independently, so a case can pair a job with a printer that
  // never printed it.
  struct Event {
    const char* keyword;
    std::string printer;
    int job;
    int state;
  };

  // The calls for `events`, from the notifier with its queue or without.
  std::vector<ReceivedCall> callsFor(const std::vector<Event>& events, bool queued) {
    const std::string conf =
        _notifier.environment().get("CUPS_SERVERROOT").value_or("") + "/quorvane.conf";
    // Each run starts without a spool or configuration left by the one before. A plain run
    // therefore has no SpoolDir to read, and a queued run begins with an empty directory.
    std::filesystem::remove_all(_spool);
    std::filesystem::remove(conf);
    if (queued) {
      std::filesystem::create_directory(_spool);
      writeFile(conf, "SpoolDir " + _spool + "\nRetryInterval 1\nCallTimeout 2\n");
    }
    // The events are joined into one input, so the notifier is given them all in a single run.
    std::string input;
    for (const Event& e : events) {
      input += encode(jobEvent(e.keyword, e.printer, e.job, "report", e.state).get());
    }
    XmlRpcReceiver receiver;
    const auto r = _notifier.run(receiver.recipient(), input);
    // These checks are not fatal because an ASSERT cannot be used in a function that returns a
    // value. After a failure the caller still gets whatever calls arrived.
    EXPECT_TRUE(r.exitedWith(0)) << r;
    EXPECT_TRUE(receiver.waitForCalls(events.size())) << r;
    return receiver.calls();
  }

  testsupport::PrivateCupsd _cupsd;
  NotifierRunner _notifier;
  // The initializer calls _notifier.program(), so this member must stay declared after _notifier.
  std::string _spool = _notifier.program() + ".spool";
  std::vector<int> _office;
  std::vector<int> _lab;
};

TEST_F(NotifierJobLookupsTest, EachEventGoesOutInItsOrderWithWhatThePlainNotifierSends) {
  const int o1 = _office[0], o2 = _office[1], o3 = _office[2];
  const int l1 = _lab[0], l2 = _lab[1], l3 = _lab[2];
  const char* done = "job-completed";
  struct Case {
    const char* what;
    std::vector<Event> events;
  } cases[] = {
      {"in the order of the jobs",
       {{done, "office", o1, kCompleted},
        {done, "lab", l1, kCompleted},
        {done, "office", o2, kCompleted},
        {done, "lab", l2, kCompleted},
        {done, "office", o3, kCompleted},
        {done, "lab", l3, kCompleted}}},
      {"newest first, one printer after the other",
       {{done, "office", o3, kCompleted},
        {done, "office", o2, kCompleted},
        {done, "office", o1, kCompleted},
        {done, "lab", l3, kCompleted},
        {done, "lab", l2, kCompleted},
        {done, "lab", l1, kCompleted}}},
      {"a job's every event, among another's",
       {{"job-created", "office", o2, kPending},
        {"job-created", "lab", l2, kPending},
        {"job-state-changed", "office", o2, kProcessing},
        {"job-progress", "lab", l2, kProcessing},
        {"job-progress", "office", o2, kProcessing},
        {done, "lab", l2, kCompleted},
        {done, "office", o2, kCompleted}}},
      {"a job named under another printer, and one the history never had",
       {{done, "office", l1, kCompleted},
        {done, "lab", l1, kCompleted},
        {done, "lab", 9999, kCompleted},
        {done, "office", o1, kCompleted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<ReceivedCall> plain = callsFor(c.events, false);
    const std::vector<ReceivedCall> queued = callsFor(c.events, true);
    // Equal sizes make the indexing below valid. Comparing call by call then checks order as well
    // as content, as a swapped pair would differ in its parameters.
    ASSERT_EQ(queued.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(queued[i].params, plain[i].params) << "call " << i;
    }
  }
  // The plain notifier found the history's jobs where the events name their printers.
  const auto plain = callsFor({{done, "lab", l3, kCompleted}}, false);
  ASSERT_EQ(plain.size(), 1u);
  // Parameter 7 is the completion time, which is 0 when the look-up finds no job. Without this
  // check the comparisons above would also pass if both runs found nothing.
  EXPECT_NE(plain[0].params.at(7).text, "0");
}

}  // namespace
}  // namespace quorvane::notifier
