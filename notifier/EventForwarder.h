#ifndef QUORVANE_NOTIFIER_EVENTFORWARDER_H_
#define QUORVANE_NOTIFIER_EVENTFORWARDER_H_

#include <cups/ipp.h>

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

// "cups-event.jobEvent" and "cups-event.printerEvent" with their parameter lists; return the
// result of callServer.
int sendJobEvent(const JobEvent& event);
int sendPrinterEvent(const PrinterEvent& event);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTFORWARDER_H_
