#ifndef QUORVANE_NOTIFIER_RETRYPOLICY_H_
#define QUORVANE_NOTIFIER_RETRYPOLICY_H_

#include <chrono>
#include <optional>

#include "DeliveryTrouble.h"

// What delivery does when a try of the first event fails: wait and try it again, with the wait
// doubling when the event itself may be the cause, or set the event aside so that those behind
// it go on. And how long a call may wait for its answer. Pure functions of their inputs: the
// delivering loop (DeliveryLoop.h) keeps the tries and the state, and does what they say.
namespace quorvane::notifier {

// Tries of one event that fail the same way, with the server reached each time, before the
// event is set aside. With the waits between them doubling from RetryInterval, the fifth
// comes 15 RetryIntervals after the first.
constexpr int kSetAsideTries = 5;
// The longest wait between the tries of an event that may have reached the server; and, once
// the server has let a call go unanswered, how long each call waits for its answer until one
// comes within CallTimeout again.
constexpr std::chrono::seconds kLongestWait{300};

// Tries of one event that get no answer, or a "not now", before the server is asked a harmless
// question of its own (ServerCall.h, serverAnswersProbe): a server that answers it but not the
// event has nothing against being called, only against this event.
constexpr int kProbeTries = 3;

// The same failure again and again, with the server or the scheduler there to fail it, marks
// the event rather than a passing outage: the connection closed without an answer, an HTTP 500,
// the scheduler refusing the look-ups. A call that gets no answer at all, or a "not now", does
// not count by itself: a hung or busy server looks the same for every event; the probe tells.
bool marksTheEvent(Trouble trouble);

// Tries of an event that may have reached the server, or that fail for good, back off.
bool backsOff(Trouble trouble);

struct RetryDecision {
  bool setAside = false;
  // Ask the server the probe: if it answers, set the event aside; else wait as below.
  bool probe = false;
  std::chrono::seconds wait{0};  // before the next try, when not set aside
  bool operator==(const RetryDecision&) const = default;
};

// After the `sameWayTries`-th try in a row of one event failed with `trouble` (1 for the first;
// 0 once a set-aside of the event has failed, which starts its count again).
RetryDecision decideRetry(Trouble trouble, int sameWayTries, std::chrono::seconds retryInterval);

// The time limit of the next call, in seconds: CallTimeout, or kLongestWait while the server is
// slow (it let a call go unanswered, and none has been answered within CallTimeout since); never
// more than `secondsLeft` once the notifier is stopping.
double callTimeLimit(int callTimeout, bool slowServer, std::optional<double> secondsLeft);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_RETRYPOLICY_H_
