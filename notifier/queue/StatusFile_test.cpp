/*
 * Tests the status file through the disk and through its parser alone. The first test writes a
 * filled status into a temporary directory, reads it back and looks at the file left behind; the
 * second gives the parser short handwritten texts that it must take or refuse.
 */
#include "StatusFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "TempDir.h"

namespace quorvane::notifier {
namespace {

TEST(StatusFileTest, WrittenFileReadsBackWholeAndPrivate) {
  testsupport::TempDir dir;
  DeliveryStatus s;
  s.server = "print.example.com:8631";
  s.pid = 4242;
  s.updated = 1765730000;
  s.accepted = 120;
  s.failed = 3;
  s.retried = 7;
  s.setAside = 1;
  s.lost = 2;
  s.lastAccepted = 1765729990;
  s.lastFailure = 1765729000;
  // Unless flattened, the break would leave a second line with the key "from", which the reader
  // would skip, losing the end of the reason.
  s.lastFailureReason = "HTTP 503\nfrom the proxy";
  s.backlog = 4;
  s.oldestWaiting = 1765729900;
  s.deadLetters = 1;
  s.acceptedTotal = 5120;
  s.failedTotal = 13;
  s.setAsideTotal = 4;
  s.lostTotal = 9;
  s.refusedSinceAccepted = 2;
  s.lastRefused = 1765728000;
  s.lastRefusedReason = "no such printer";
  s.retryWait = 40;
  s.eventTries = 3;
  const std::string path = dir / "print.example.com-8631.status";
  ASSERT_TRUE(writeDeliveryStatus(path, s));

  std::string error;
  const auto back = readDeliveryStatus(path, error);
  // FAIL returns from the test, so `back` is not dereferenced below when it is empty.
  if (!back) FAIL() << error;
  EXPECT_EQ(back->server, s.server);
  EXPECT_EQ(back->pid, 4242);
  EXPECT_EQ(back->accepted, 120u);
  EXPECT_EQ(back->failed, 3u);
  EXPECT_EQ(back->retried, 7u);
  EXPECT_EQ(back->setAside, 1u);
  EXPECT_EQ(back->lost, 2u);
  EXPECT_EQ(back->lastAccepted, s.lastAccepted);
  EXPECT_EQ(back->lastFailure, s.lastFailure);
  EXPECT_EQ(back->lastFailureReason, "HTTP 503 from the proxy");  // one line
  EXPECT_EQ(back->backlog, 4u);
  EXPECT_EQ(back->oldestWaiting, s.oldestWaiting);
  EXPECT_EQ(back->deadLetters, 1u);
  EXPECT_EQ(back->acceptedTotal, 5120u);
  EXPECT_EQ(back->failedTotal, 13u);
  EXPECT_EQ(back->setAsideTotal, 4u);
  EXPECT_EQ(back->lostTotal, 9u);
  EXPECT_EQ(back->refusedSinceAccepted, 2u);
  EXPECT_EQ(back->lastRefused, s.lastRefused);
  EXPECT_EQ(back->lastRefusedReason, "no such printer");
  EXPECT_EQ(back->retryWait, 40u);
  EXPECT_EQ(back->eventTries, 3u);

  struct stat st = {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The rename must have taken the temporary file away.
  EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0);
}

TEST(StatusFileTest, ReaderSkipsUnknownKeysAndRefusesOtherFiles) {
  // A comment line and an unknown key stand between known ones: the count after them must still be
  // read.
  const auto later =
      parseDeliveryStatus("format 1\n# note\nserver h:1\nsomething_new 5\naccepted 2\n");
  if (!later) FAIL() << "refused for a key it does not know";
  EXPECT_EQ(later->accepted, 2u);
  // Written by an older notifier: the refusals since the last accepted call are not known.
  EXPECT_EQ(later->refusedSinceAccepted, std::nullopt);
  EXPECT_EQ(later->retryWait, 0u);
  // Three ways to be refused: no format line at all, a format other than 1, and a known key whose
  // value is no number.
  EXPECT_FALSE(parseDeliveryStatus(""));
  EXPECT_FALSE(parseDeliveryStatus("format 2\naccepted 1\n"));
  EXPECT_FALSE(parseDeliveryStatus("format 1\naccepted many\n"));
  std::string error;
  // The open fails here, so the message comes from errno; its wording is the system's, hence only
  // a check that there is one.
  EXPECT_FALSE(readDeliveryStatus("/nonexistent/x.status", error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace quorvane::notifier
