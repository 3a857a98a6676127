/*
 * Decides, from the kind of failure and the number of like tries, whether an event is set aside,
 * probed for or tried again after a wait, and how long a call may take; it keeps no state.
 */
#include "RetryPolicy.h"

#include <algorithm>

namespace quorvane::notifier {

bool marksTheEvent(Trouble trouble) {
  return trouble == Trouble::Dropped || trouble == Trouble::ServerError ||
         trouble == Trouble::SchedulerRefused;
}

bool backsOff(Trouble trouble) {
  return trouble == Trouble::NoAnswer || trouble == Trouble::Dropped ||
         trouble == Trouble::ServerError || trouble == Trouble::SchedulerRefused;
}

RetryDecision decideRetry(Trouble trouble, int sameWayTries, std::chrono::seconds retryInterval) {
  if (marksTheEvent(trouble) && sameWayTries >= kSetAsideTries) return {true, false, {}};
  std::chrono::seconds wait = retryInterval;
  if (backsOff(trouble)) {
    // With 30 s the fourth try waits 30, 60, 120, then 240 s; the fifth reaches 480, which the
    // next line cuts to 300.
    for (int i = 1; i < sameWayTries && wait < kLongestWait; ++i) wait *= 2;
    // The inner max keeps a RetryInterval of 600 s from being cut to 300.
    wait = std::min(wait, std::max(kLongestWait, retryInterval));
  }
  const bool probe =
      (trouble == Trouble::NoAnswer || trouble == Trouble::Busy) && sameWayTries >= kProbeTries;
  return {false, probe, wait};
}

double callTimeLimit(int callTimeout, bool slowServer, std::optional<double> secondsLeft) {
  double limit = slowServer ? std::max<double>(callTimeout, kLongestWait.count()) : callTimeout;
  if (secondsLeft) limit = std::min(limit, *secondsLeft);
  return limit;
}

}  // namespace quorvane::notifier
