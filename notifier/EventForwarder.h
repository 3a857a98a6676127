#ifndef QUORVANE_NOTIFIER_EVENTFORWARDER_H_
#define QUORVANE_NOTIFIER_EVENTFORWARDER_H_

#include <cups/ipp.h>

#include <cstdint>
#include <string>

#include "Events.h"

namespace quorvane::notifier {

// Turns one event notification into at most one call to the print-management server:
// job and printer events of the system's own printers and keywords without a category are
// dropped silently; job events are completed from the scheduler's job list. The message
// stays the caller's and is only read, with its own attribute cursor. The event is done with
// when it was forwarded, refused by the server, or needs no call. Only when the call policy
// holds back unreachable servers (ServerCall.h) can it be left for a later try, look-ups
// included: when the server could not be reached, or the scheduler could not be asked, so that
// the own-printer test and the job's times would be guesses.
enum class Delivery { Done, ServerUnreachable, SchedulerUnreachable };
Delivery processEvent(ipp_t* message);

// One notification as the forwarder reads it, before any look-up.
struct NotifiedEvent {
  std::string keyword;  // the last "notify-subscribed-event"
  bool isJob = false;   // a category once seen stays set; job before printer before server
  bool isPrinter = false;
  bool isServer = false;
  int32_t subscriptionId = 0;
  JobEvent job;  // printerName as the notification names it, no times
  PrinterEvent printer;
  bool needsLookups() const { return isJob || isPrinter; }
};
NotifiedEvent readNotification(ipp_t* message);

// What the look-ups found for an event: whether its printer is one of the system's own and,
// for a job event of another printer, the job's times and destination as lookupJob leaves them.
struct LookedUp {
  bool ownPrinter = false;
  int32_t creationTime = 0;
  int32_t completedTime = 0;
  std::string jobPrinter;
};
// As processEvent, but built from answers found earlier: asks the scheduler nothing.
Delivery forwardLookedUp(const NotifiedEvent& event, const LookedUp& answers);

// "cups-event.jobEvent" and "cups-event.printerEvent" with their parameter lists; return the
// result of callServer.
int sendJobEvent(const JobEvent& event);
int sendPrinterEvent(const PrinterEvent& event);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTFORWARDER_H_
