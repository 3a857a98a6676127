#include "StatusPublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace quorvane::notifier
