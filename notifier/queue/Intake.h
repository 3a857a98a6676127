#ifndef QUORVANE_NOTIFIER_INTAKE_H_
#define QUORVANE_NOTIFIER_INTAKE_H_

#include <cups/ipp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "Journal.h"
#include "LookupStage.h"

namespace quorvane::notifier {

// The taking side of the durable queue: a thread of its own that reads every notification off
// the input as soon as the scheduler writes it, also while a call to the server is under way,
// appends it to the journal, and commits what arrived together with one sync. A record that
// does not fit under the size limit is lost with one ERROR line.
//
// A record that cannot be written (a full disk, an I/O error) is not lost: it is held in
// memory, unjournaled, for the delivering side to forward straight to the server after
// everything the journal holds, with one ERROR line for the whole spell. Later events join it
// there, in order, until the delivering side has forwarded all that was held; the next event
// then tries the journal again, with one INFO line when it takes it. At most
// `kMaxUnjournaled` are held: beyond, an event is lost with an ERROR line.
//
// It ends at the end of the input. SIGTERM (the scheduler stopping) does not end it: the
// scheduler writes its last events after the signal and then closes the input, so the intake
// goes on taking them until the input ends, for at most `kInputAfterStop` after the signal;
// what is written later stays unread. SIGTERM must be blocked in every thread of the process before
// the intake is made: the intake alone receives it, through a signalfd. Once ended, the intake
// gives the delivering side `kShutdownSeconds` to finish, then ends the process itself: what
// is still queued stays in the journal for the next start.
class Intake {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kShutdownSeconds{5};
  static constexpr std::chrono::seconds kInputAfterStop{5};
  static constexpr size_t kMaxUnjournaled = 10000;

  struct Progress {
    uint64_t commits = 0;  // grows with every commit that showed records to delivery
    uint64_t full = 0;     // grows with every event that found the journal full
    bool ended = false;
    Clock::time_point deadline;  // set once ended: when the delivering side must be done
  };

  // `lookups`, when given, is handed the events appended, together, by the commit that shows
  // them to delivery, before delivery sees them.
  Intake(int fd, Journal& journal, LookupStage* lookups = nullptr);
  // Joins the thread; call deliveryFinished first.
  ~Intake();
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  Progress progress() const;
  // Events lost so far, each with its ERROR line.
  uint64_t lost() const { return _lost.load(); }
  // Waits until a commit after `seenCommits`, the end, or `until`, whichever comes first.
  Progress waitForRecords(uint64_t seenCommits, Clock::time_point until) const;
  // Waits until the end or `until`, whichever comes first.
  Progress waitForEnd(Clock::time_point until) const;

  // The delivering side is done: the thread may end without stopping the process.
  void deliveryFinished();

  // The first event held unjournaled (sequence 0), once the journal has nothing waiting
  // before it; false when none is held.
  bool frontUnjournaled(JournalRecord& record) const;
  // It has been forwarded (or set aside): the next one comes first.
  void popUnjournaled();
  size_t unjournaled() const;

 private:
  void run();
  // Reads and takes notifications until the input ends (or, after SIGTERM, for at most
  // kInputAfterStop).
  void takeInput();
  // `message` is the notification built from `raw`, or null when only its bytes were taken.
  void take(const std::string& raw, ipp_t* message);
  void commit();
  void finish();

  int _fd;
  Journal& _journal;
  LookupStage* _lookups;
  std::vector<LookupStage::Taken> _forLookups;  // appended since the last commit
  int _signalFd = -1;
  uint64_t _pending = 0;
  std::atomic<uint64_t> _lost{0};

  mutable std::mutex _mutex;
  mutable std::condition_variable _changed;
  Progress _progress;
  bool _deliveryFinished = false;
  std::deque<JournalRecord> _unjournaled;
  bool _journalFailing = false;  // the taking thread's own

  std::thread _thread;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_INTAKE_H_
