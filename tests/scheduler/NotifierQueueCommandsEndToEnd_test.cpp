// The administrator's commands on the queue under a real scheduler, with real lp jobs and the
// Python receiver as the server: a dead-letter file damaged between two runs of the notifier
// holds nothing up and loses nothing it held, and after a subscription to a mistyped address is
// made anew, --move sends what waited for it to the right one.

#include <cups/cups.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "DeadLetters.h"
#include "EventFacts.h"
#include "Journal.h"
#include "PrivateCupsd.h"
#include "QueuedScheduler.h"
#include "TempDir.h"
#include "XmlRpcReceiver.h"

namespace {

using quorvane::notifier::deadLetterPath;
using quorvane::notifier::factsPath;
using quorvane::notifier::inspectDeadLetters;
using quorvane::notifier::inspectJournal;
using quorvane::notifier::journalPath;
using quorvane::notifier::KeptAsideFile;
using quorvane::notifier::keptAsideFiles;
using quorvane::testsupport::Param;
using quorvane::testsupport::PrivateCupsd;
using quorvane::testsupport::QueuedScheduler;
using quorvane::testsupport::waitFor;
using quorvane::testsupport::XmlRpcReceiver;
using std::chrono::milliseconds;

size_t countOf(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class QueueCommandsUnderScheduler : public QueuedScheduler {
 protected:
  // How many job-completed calls job `id` has had.
  long triesOf(int id) const {
    long n = 0;
    for (const auto& call : _receiver.calls()) {
      if (call.params.size() == 10 && call.params[2] == Param{"string", "job-completed"} &&
          call.params[3].text == std::to_string(id)) {
        ++n;
      }
    }
    return n;
  }
  bool called(int id) const {
    return waitFor([&] { return triesOf(id) > 0; }, milliseconds(120000));
  }
  // The administrator's command, as the scheduler's user.
  quorvane::testsupport::RunResult asLp(const std::vector<std::string>& args) const {
    quorvane::testsupport::Environment env;
    env.set("CUPS_SERVERROOT", (_cupsd->root() / "etc").string());
    std::vector<std::string> argv = {"setpriv",        "--reuid=lp", "--regid=lp",
                                     "--clear-groups", "--",         _cupsd->notifierPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return quorvane::testsupport::run(argv, env);
  }
  // A job that the server drops the connection on every time, printed after `good`.
  int printPoison(int good) {
    _receiver.setReply("drop-job-" + std::to_string(good + 1));
    const int id = _cupsd->print("office");
    EXPECT_EQ(id, good + 1);
    return id;
  }
};

// A first poison event is set aside; while the scheduler is stopped, the dead-letter file's
// header is written over. At the next start the notifier keeps it aside and starts a new one,
// carrying the first poison over; the second poison is set aside into it, the jobs behind it go
// out, and a re-queue delivers both.
TEST_F(QueueCommandsUnderScheduler, ADamagedDeadLetterFileHoldsUpNothingAndLosesNothing) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  cupsd.subscribe(_receiver.recipient(), {"job-completed"});
  const std::string server = "127.0.0.1:" + std::to_string(_receiver.port());
  const std::string dead = deadLetterPath(journal());
  const std::string setAside = "[Notifier] quorvane: " + server + ": event set aside in " + dead;

  const int first = cupsd.print("office");
  ASSERT_TRUE(called(first)) << cupsd.errorLog();
  const int poison1 = printPoison(first);
  ASSERT_TRUE(
      waitFor([&] { return countOf(cupsd.errorLog(), setAside) == 1; }, milliseconds(120000)))
      << cupsd.errorLog();
  _receiver.setReply("ok");
  cupsd.stop();
  {
    const int fd = ::open(dead.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, std::string(64, '#').data(), 64, 0), 64);
    ::close(fd);
  }
  cupsd.start();

  const int second = cupsd.print("office");
  ASSERT_TRUE(called(second)) << cupsd.errorLog();
  const int poison2 = printPoison(second);
  const std::vector<int> behind = {cupsd.print("office"), cupsd.print("office"),
                                   cupsd.print("office")};
  for (int id : behind) ASSERT_TRUE(called(id)) << "job " << id << "\n" << cupsd.errorLog();
  for (int id : behind) EXPECT_EQ(triesOf(id), 1) << "job " << id;
  EXPECT_EQ(triesOf(poison2), 5);

  const std::vector<KeptAsideFile> kept = keptAsideFiles(dead);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].copied);
  const std::string keptAt = kept[0].path.substr(0, kept[0].path.size() - 7);
  const std::string log = cupsd.errorLog();
  EXPECT_EQ(countOf(log, "[Notifier] quorvane: dead letters " + dead +
                             ": not a journal file (unknown header); kept aside as " + keptAt +
                             ", and a new file started: its 1 whole records are carried over "
                             "into it"),
            1u)
      << log;
  EXPECT_EQ(countOf(log, setAside + " after 5 tries: job-completed, job " +
                             std::to_string(poison2) + " on office: "),
            1u)
      << log;
  EXPECT_EQ(countOf(log, "cannot set an event aside"), 0u) << log;
  std::string error;
  const auto letters = inspectDeadLetters(journal(), error);
  if (!letters) FAIL() << error;
  EXPECT_EQ(letters->letters.waiting, 2u);

  const auto requeued = asLp({"--requeue", server});
  ASSERT_TRUE(requeued.exitedWith(0)) << requeued;
  EXPECT_NE(requeued.out.find("2 events set aside for " + server), std::string::npos) << requeued;
  ASSERT_TRUE(
      waitFor([&] { return triesOf(poison1) == 6 && triesOf(poison2) == 6; }, milliseconds(60000)))
      << cupsd.errorLog();
}

// A subscription to a mistyped port: its jobs wait for a server that is not there. Once the
// right address is subscribed and the wrong one cancelled, which ends its notifier, the waiting
// events are moved: they go out first, in order, each once, with the times they had.
TEST_F(QueueCommandsUnderScheduler, AMoveSendsWhatWaitedForAMistypedAddressToTheRightOne) {
  PrivateCupsd& cupsd = startScheduler();
  cupsd.addPrinter("office", "Acme LaserWriter 9");
  XmlRpcReceiver mistyped;
  mistyped.stop();
  const int wrongSubscription = cupsd.subscribe(mistyped.recipient(), {"job-completed"});
  const std::string wrong = "127.0.0.1:" + std::to_string(mistyped.port());
  const std::string right = "127.0.0.1:" + std::to_string(_receiver.port());
  const std::string stranded = journalPath(cupsd.spoolDir(), "127.0.0.1", mistyped.port());
  const std::vector<int> jobs = {cupsd.print("office"), cupsd.print("office"),
                                 cupsd.print("office")};
  const auto waitingIn = [](const std::string& path) {
    std::string error;
    const auto summary = inspectJournal(path, error);
    return summary ? summary->waiting : 0;
  };
  ASSERT_TRUE(
      waitFor([&] { return waitingIn(stranded) == 3 && waitingIn(factsPath(stranded)) == 3; },
              milliseconds(60000)))
      << cupsd.errorLog();
  std::map<int, long> created;
  for (const auto& job : cupsd.jobs("office")) created[job.id] = job.creationTime;
  cupsd.subscribe(_receiver.recipient(), {"job-completed"});

  // The notifier for the mistyped address holds its journal while its subscription lasts.
  const auto refused = asLp({"--move", wrong, right});
  EXPECT_TRUE(refused.exitedWith(1)) << refused;
  EXPECT_NE(refused.err.find("is held by a running notifier: stop the scheduler"),
            std::string::npos)
      << refused;
  quorvane::testsupport::TempDir dir;
  const std::string cancel = dir / "cancel.test";
  quorvane::testsupport::writeFile(
      cancel,
      "{\n OPERATION Cancel-Subscription\n GROUP operation-attributes-tag\n"
      " ATTR charset attributes-charset utf-8\n"
      " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
      " ATTR integer notify-subscription-id " +
          std::to_string(wrongSubscription) +
          "\n ATTR name requesting-user-name root\n STATUS successful-ok\n}\n");
  cupsd.clientOk({"ipptool", cupsd.serverUri(), cancel});
  ASSERT_TRUE(waitFor([&] { return cupsd.notifierPids().empty(); }, milliseconds(30000)));

  const auto moved = asLp({"--move", wrong, right});
  ASSERT_TRUE(moved.exitedWith(0)) << moved;
  EXPECT_EQ(moved.out, "moved 3 events and 0 dead letters from " + wrong + " to " + right +
                           ", after the 0 waiting there\n");
  const int marker = cupsd.print("office");
  ASSERT_TRUE(called(marker)) << cupsd.errorLog();
  std::vector<int> got;
  for (const auto& call : _receiver.calls()) {
    const int id = std::stoi(call.params.at(3).text);
    got.push_back(id);
    if (id != marker) {
      EXPECT_EQ(call.params.at(6).text, std::to_string(created[id])) << "job " << id;
    }
  }
  EXPECT_EQ(got, (std::vector<int>{jobs[0], jobs[1], jobs[2], marker}));
  EXPECT_EQ(waitingIn(stranded), 0u);
}

}  // namespace
