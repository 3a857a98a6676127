/*
 * Sorts a failed try into a Trouble and puts it in words, both from what the scheduler queries and
 * the last server call left behind, so both are asked before another call is made.
 */
#include "DeliveryTrouble.h"

#include "NotifierLog.h"
#include "SchedulerQueries.h"
#include "ServerCall.h"

namespace quorvane::notifier {

Trouble troubleOf(Delivery delivery) {
  // Settled before lastCall() is read: the look-ups failed here, not the server's answer.
  if (delivery == Delivery::SchedulerUnreachable) {
    return schedulerRefusal().empty() ? Trouble::SchedulerUnanswered : Trouble::SchedulerRefused;
  }
  switch (lastCall().trouble) {
    case CallTrouble::Busy:
      return Trouble::Busy;
    case CallTrouble::ServerError:
      return Trouble::ServerError;
    case CallTrouble::NoAnswer:
      return Trouble::NoAnswer;
    case CallTrouble::Dropped:
      return Trouble::Dropped;
    // Any other value in the call's record counts as the server not reached.
    default:
      return Trouble::Unreachable;
  }
}

std::string reasonOf(Trouble trouble) {
  if (aboutTheScheduler(trouble)) {
    return trouble == Trouble::SchedulerRefused ? schedulerRefusal()
                                                : "the scheduler does not answer the look-ups";
  }
  if (trouble == Trouble::Unreachable) {
    std::string why = "could not connect";
    // With no reason recorded, the bare phrase stands.
    if (!unreachableReason().empty()) why += ": " + oneLine(unreachableReason());
    return why;
  }
  return lastCall().reason;
}

bool aboutTheScheduler(Trouble trouble) {
  return trouble == Trouble::SchedulerUnanswered || trouble == Trouble::SchedulerRefused;
}

}  // namespace quorvane::notifier
