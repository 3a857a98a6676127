#ifndef QUORVANE_NOTIFIER_HOLDINGINTAKE_H_
#define QUORVANE_NOTIFIER_HOLDINGINTAKE_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "Journal.h"

namespace quorvane::notifier {

// The intake of a notifier whose server's journal another notifier process holds, while it
// waits to learn which journal it delivers from (QueuedDelivery.h): a thread of its own takes
// every notification off the input as it comes into a journal of this process's own, committed
// as the intake (Intake.h) commits, so that the scheduler never finds the input pipe full.
//
// It takes nothing but the notifications' bytes: the look-ups of what it took are made when
// delivery starts, as for events taken before a stop. A record that does not fit under the
// size limit is lost with one ERROR line. A record that cannot be written at all (a full disk)
// is lost as well, with one ERROR line, and ends the taking: the input then waits in the pipe
// for the intake of the delivering loop, which holds in memory what the disk cannot take.
// SIGTERM must be blocked in every thread of the process: it stays pending for that intake.
class HoldingIntake {
 public:
  HoldingIntake(int fd, Journal& journal);
  // Calls stop().
  ~HoldingIntake();
  HoldingIntake(const HoldingIntake&) = delete;
  HoldingIntake& operator=(const HoldingIntake&) = delete;

  // Ends the taking where a notification ends and nothing of the next one has been read yet,
  // so that whoever reads the input next starts at a notification, and waits for the thread.
  // The events taken are committed. An input that ended, or broke off with bytes that are no
  // notification, is left at its end (/dev/null in its place).
  void stop();

 private:
  void run();
  // True to go on taking.
  bool take(const std::string& raw);
  void commit();

  int _fd;
  Journal& _journal;
  int _stopFd = -1;
  std::atomic<bool> _stopping{false};
  uint64_t _pending = 0;
  std::thread _thread;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_HOLDINGINTAKE_H_
