#ifndef QUORVANE_NOTIFIER_DELIVERYTROUBLE_H_
#define QUORVANE_NOTIFIER_DELIVERYTROUBLE_H_

#include <string>

#include "EventForwarder.h"

// Why one try of an event did not deliver it, as the retry policy (RetryPolicy.h) and the
// log lines about waiting see it, made from what the forwarder and its calls report.
namespace quorvane::notifier {

enum class Trouble {
  None,
  Unreachable,          // the server could not be reached: not delivered
  Busy,                 // the server, or a proxy before it, answered 429, 502, 503 or 504
  ServerError,          // the server answered HTTP 500: it failed at the call
  NoAnswer,             // sent, no answer in time: it may have been counted
  Dropped,              // sent, the connection closed without an answer
  SchedulerUnanswered,  // the look-ups could not be made
  SchedulerRefused,     // the scheduler refused the look-ups for good
};

// The trouble of a try that ended in `delivery` (not Delivery::Done), from the last call's
// record (ServerCall.h) and the scheduler's refusal (SchedulerQueries.h).
Trouble troubleOf(Delivery delivery);

// The reason in words, for the status file and the log: the scheduler's refusal, the client
// layer's own lines about the connection, or the last call's reason.
std::string reasonOf(Trouble trouble);

bool aboutTheScheduler(Trouble trouble);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_DELIVERYTROUBLE_H_
