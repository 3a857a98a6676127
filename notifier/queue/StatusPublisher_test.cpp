#include "StatusPublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"

namespace quorvane::notifier {
namespace {

using std::chrono::milliseconds;

// The taking side as the publisher's thread sees it, set by the test.
struct TakingSideNow {
  std::atomic<uint64_t> backlog{0};
  std::atomic<uint64_t> lost{0};
  std::function<StatusPublisher::TakingSide()> reader() {
    return [this] { return StatusPublisher::TakingSide{backlog.load(), lost.load()}; };
  }
};

class StatusPublisherTest : public ::testing::Test {
 protected:
  std::optional<DeliveryStatus> read() const {
    std::string error;
    return readDeliveryStatus(_path, error);
  }
  // The file once `holds` is true of it.
  std::optional<DeliveryStatus> readWhen(const std::function<bool(const DeliveryStatus&)>& holds) {
    std::optional<DeliveryStatus> status;
    testsupport::waitFor(
        [&] {
          status = read();
          return status && holds(*status);
        },
        milliseconds(20000));
    return status;
  }

  testsupport::TempDir _dir;
  std::string _path = _dir / "print.example.com-8631.status";
  TakingSideNow _taking;
};

// A call that hangs holds the loop for as long as it lasts: the file shows what the loop had
// recorded, and what arrives and is lost meanwhile, while the call is still under way.
TEST_F(StatusPublisherTest, WhileTheLoopIsHeldUpTheFileShowsWhatArrivesMeanwhile) {
  StatusPublisher publisher(_path, "print.example.com:8631", 42, true, _taking.reader());
  publisher.accepted();
  publisher.accepted();
  publisher.waiting(1, 1765729900);
  _taking.backlog = 1;
  // Published just before, as the loop does after each event: the first call of the hold-up
  // comes less than a second after the last write.
  publisher.publish(false, 0, 0);
  {
    const StatusPublisher::HeldUp heldUp(publisher, 0, 3);
    _taking.lost = 2;
    _taking.backlog = 202;
    const auto during =
        readWhen([](const DeliveryStatus& s) { return s.backlog == 202 && s.lost == 2; });
    if (!during) FAIL() << "the file did not follow the backlog while the loop was held up";
    EXPECT_EQ(during->accepted, 2u);
    EXPECT_EQ(during->lost, 2u);
    EXPECT_EQ(during->lostTotal, 2u);
    EXPECT_EQ(during->oldestWaiting, 1765729900);
    EXPECT_EQ(during->deadLetters, 3u);
  }
  // Outside a hold-up the loop's own backlog holds together with its counts: the event
  // accepted has left the backlog it records, though the taking side still counts it.
  _taking.backlog = 203;
  publisher.accepted();
  publisher.waiting(201);
  publisher.publish(false, 1, 3);
  const auto after = readWhen([](const DeliveryStatus& s) { return s.accepted == 3; });
  if (!after) FAIL() << "the loop's record was not written";
  EXPECT_EQ(after->backlog, 201u);
  EXPECT_EQ(after->lost, 3u);  // one on the delivering side, two on the taking side
}

// The totals go on from the file the last process left, unless the journal is new or that
// file tells nothing; the counters of the process start at 0 each time.
TEST_F(StatusPublisherTest, TotalsGoOnFromTheLastProcessUnlessTheJournalIsNew) {
  DeliveryStatus last;
  last.server = "print.example.com:8631";
  last.pid = 41;
  last.accepted = 7;
  last.acceptedTotal = 100;
  last.failedTotal = 5;
  last.setAsideTotal = 2;
  last.lostTotal = 3;
  const std::string lastFile = formatDeliveryStatus(last);
  std::string older = lastFile;
  older.erase(older.find("accepted_total"));  // written before there were totals

  const struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: none
    bool newJournal;
    uint64_t accepted, failed, setAside, lost;
  } cases[] = {
      {"the last process's file", lastFile, false, 102, 6, 3, 4},
      {"a new journal", lastFile, true, 2, 1, 1, 1},
      {"no file", std::nullopt, false, 2, 1, 1, 1},
      {"a file that is no status file", std::string("accepted_total 9\n"), false, 2, 1, 1, 1},
      {"a file without totals", older, false, 2, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(_path.c_str());
    if (c.file) testsupport::writeFile(_path, *c.file, 0600);
    {
      StatusPublisher publisher(_path, "print.example.com:8631", 42, c.newJournal,
                                _taking.reader());
      publisher.accepted();
      publisher.accepted();
      publisher.refused("no such printer");
      publisher.setAside();
      publisher.publish(true, 1, 0);
      const auto status = read();
      if (!status) FAIL() << "not written at once at the end";
      EXPECT_EQ(status->pid, 42);
      EXPECT_EQ(status->accepted, 2u);
      EXPECT_EQ(status->acceptedTotal, c.accepted);
      EXPECT_EQ(status->failedTotal, c.failed);
      EXPECT_EQ(status->setAsideTotal, c.setAside);
      EXPECT_EQ(status->lostTotal, c.lost);
    }
  }
}

// What the file says of the calls since the last accepted one and of the wait now: a hang after
// old refusals is no refusal, an accepted call mends what was refused before, and the wait is
// the one the loop backs off to, not the RetryInterval it started from.
TEST_F(StatusPublisherTest, TellsTheRefusalsSinceTheLastAcceptedCallAndTheWaitNow) {
  using std::chrono::seconds;
  using Step = std::function<void(StatusPublisher&)>;
  const Step refuse = [](StatusPublisher& p) { p.refused("fault response"); };
  const Step accept = [](StatusPublisher& p) { p.accepted(); };
  const Step hang = [](StatusPublisher& p) {
    p.retried("no answer");
    p.retrying(seconds(40), 0);
  };
  const Step drop = [](StatusPublisher& p) {
    p.retried("connection closed without an answer");
    p.retrying(seconds(20), 2);
  };
  const Step setAside = [](StatusPublisher& p) { p.setAside(); };
  const struct Case {
    const char* what;
    std::vector<Step> steps;
    uint64_t refusedSinceAccepted, retryWait, eventTries;
    const char* lastRefusedReason;
  } cases[] = {
      {"nothing yet", {}, 0, 0, 0, ""},
      {"refusals, then a hang", {refuse, refuse, setAside, hang}, 2, 40, 0, "fault response"},
      {"refusals mended by an accepted call", {refuse, accept, hang}, 0, 40, 0, "fault response"},
      {"refusals after an accepted call", {refuse, accept, refuse}, 1, 0, 0, "fault response"},
      {"an event that fails, then is set aside", {drop}, 0, 20, 2, ""},
      {"an event set aside, delivery going on", {drop, setAside}, 0, 0, 0, ""},
      {"the wait after an accepted call", {hang, accept}, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(_path.c_str());
    StatusPublisher publisher(_path, "print.example.com:8631", 42, true, _taking.reader());
    for (const Step& step : c.steps) step(publisher);
    publisher.publish(true, 0, 0);
    const auto status = read();
    if (!status) FAIL() << "not written at once";
    EXPECT_EQ(status->refusedSinceAccepted, c.refusedSinceAccepted);
    EXPECT_EQ(status->retryWait, c.retryWait);
    EXPECT_EQ(status->eventTries, c.eventTries);
    EXPECT_EQ(status->lastRefusedReason, c.lastRefusedReason);
  }
}

}  // namespace
}  // namespace quorvane::notifier
