#ifndef QUORVANE_DOCTOR_RESULTBOARD_H_
#define QUORVANE_DOCTOR_RESULTBOARD_H_

#include <condition_variable>
#include <functional>
#include <mutex>

#include "CheckResult.h"
#include "Deadline.h"

namespace quorvane::doctor {

// The results as the checks make them, shared by the thread that runs the checks and the one
// that must report by a deadline whatever is there by then.
class ResultBoard {
 public:
  void add(CheckResult result);
  void add(CheckResults results);
  // No more results will come; `complete`: every check ran (else some were left out because
  // the time ran short).
  void finish(bool complete);
  // Until finish() or for `span` at most; true when finished.
  bool waitFor(Deadline::Clock::duration span);
  bool complete() const;
  CheckResults results() const;

 private:
  mutable std::mutex _mutex;
  std::condition_variable _finished;
  CheckResults _results;
  bool _done = false;
  bool _complete = false;
};

// What a bounded run gives: the results made in time. `finished`: the work returned, and
// `complete` is what it said.
struct BoundedRun {
  CheckResults results;
  bool finished = false;
  bool complete = false;
};

// Runs `work` on a thread of its own and returns when it does or at `deadline`, whichever comes
// first. A check blocked in a system call (a scheduler stopped with SIGSTOP, a file on a hung
// mount) cannot be interrupted safely, so the thread is left to it: when the run did not
// finish, the work goes on, and the caller must end the process (std::_Exit) without returning
// to anything the work refers to. `work` returns whether every check ran.
BoundedRun runWithin(const Deadline& deadline, std::function<bool(ResultBoard&)> work);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_RESULTBOARD_H_
