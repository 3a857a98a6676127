#ifndef QUORVANE_NOTIFIER_INTAKE_H_
#define QUORVANE_NOTIFIER_INTAKE_H_

#include <cups/ipp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "Journal.h"

namespace quorvane::notifier {

// The taking side of the durable queue: a thread of its own that reads every notification off
// the input as soon as the scheduler writes it, also while a call to the server is under way,
// appends it to the journal, and commits what arrived together with one sync. A record that
// does not fit under the size limit, or cannot be written, is lost with one ERROR line.
//
// It ends at the end of the input, or on SIGTERM (the scheduler stopping), after taking what
// the input already holds. SIGTERM must be blocked in every thread of the process before the
// intake is made: the intake alone receives it, through a signalfd. Once ended, the intake
// gives the delivering side `kShutdownSeconds` to finish, then ends the process itself: what
// is still queued stays in the journal for the next start.
class Intake {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kShutdownSeconds{5};

  struct Progress {
    uint64_t commits = 0;  // grows with every commit that showed records to delivery
    bool ended = false;
    Clock::time_point deadline;  // set once ended: when the delivering side must be done
  };

  Intake(int fd, Journal& journal);
  // Joins the thread; call deliveryFinished first.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  Progress progress() const;
  // Waits until a commit after `seenCommits`, the end, or `until`, whichever comes first.
  Progress waitForRecords(uint64_t seenCommits, Clock::time_point until) const;
  // Waits until the end or `until`, whichever comes first.
  Progress waitForEnd(Clock::time_point until) const;

  // The delivering side is done: the thread may end without stopping the process.
  void deliveryFinished();

 private:
  void run();
  void take(const std::string& raw, ipp_t* message);
  void commit();
  void finish();

  int _fd;
  Journal& _journal;
  int _signalFd = -1;
  uint64_t _pending = 0;

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  Progress _progress;
  bool _deliveryFinished = false;

  std::thread _thread;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_INTAKE_H_
