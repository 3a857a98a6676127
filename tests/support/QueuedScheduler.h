#ifndef QUORVANE_TESTS_SUPPORT_QUEUEDSCHEDULER_H_
#define QUORVANE_TESTS_SUPPORT_QUEUEDSCHEDULER_H_

// A gtest fixture base: a private scheduler running the built notifier with its durable
// delivery queue turned on, and the Python receiver as the print-management server.
//
//   class MyQueueTest : public quorvane::testsupport::QueuedScheduler {};
//   TEST_F(MyQueueTest, Something) {
//     PrivateCupsd& cupsd = startScheduler();
//     cupsd.addPrinter("office", "Acme LaserWriter 9");
//     cupsd.subscribe(_receiver.recipient(), {"job-completed"});
//     _receiver.stop();
//     cupsd.print("office");
//     ASSERT_TRUE(waitFor([&] { return waiting(".journal") == 1; }, milliseconds(30000)));
//   }
//
// The notifier's quorvane.conf spools into the scheduler's directory, retries every second and
// gives each call 2 s. Tests are skipped unless run as root, which a private cupsd needs.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "PrivateCupsd.h"
#include "XmlRpcReceiver.h"

namespace quorvane::testsupport {

class QueuedScheduler : public ::testing::Test {
 protected:
  void SetUp() override;

  // Starts the scheduler with `options`, whose notifier and notifierConfig are replaced by the
  // built notifier and the queue's configuration.
  PrivateCupsd& startScheduler(PrivateCupsdOptions options = {});

  // The spool file of the receiver's server with the given suffix: ".journal", ".facts", ...
  std::string spoolFile(const std::string& suffix) const;
  // The receiver's journal, as the notifier names it.
  std::string journal() const;
  // The records waiting in spoolFile(suffix), the journal or the facts file beside it; 0 when
  // it is missing or unreadable.
  uint64_t waiting(const std::string& suffix) const;

  // Declared first, so that the scheduler and its notifier stop before the server goes.
  XmlRpcReceiver _receiver;
  std::unique_ptr<PrivateCupsd> _cupsd;
};

}  // namespace quorvane::testsupport

#endif  // QUORVANE_TESTS_SUPPORT_QUEUEDSCHEDULER_H_
