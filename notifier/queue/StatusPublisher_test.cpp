#include "StatusPublisher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

#include "TempDir.h"

namespace quorvane::notifier {
namespace {

class StatusPublisherTest : public ::testing::Test {
 protected:
  std::optional<DeliveryStatus> read() const {
    std::string error;
    return readDeliveryStatus(_path, error);
  }

  testsupport::TempDir _dir;
  std::string _path = _dir / "print.example.com-8631.status";
};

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
      StatusPublisher publisher(_path, "print.example.com:8631", 42, c.newJournal);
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
