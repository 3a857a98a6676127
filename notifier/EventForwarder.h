#ifndef QUORVANE_NOTIFIER_EVENTFORWARDER_H_
#define QUORVANE_NOTIFIER_EVENTFORWARDER_H_

#include <cups/ipp.h>

#include "Events.h"

namespace quorvane::notifier {

// Turns one event notification into at most one call to the print-management server:
// job and printer events of the system's own printers and keywords without a category are
// dropped silently; job events are completed from the scheduler's job list. The message
// stays the caller's and is only read, with its own attribute cursor. Returns false only when
// the call policy holds back an event whose server could not be reached (ServerCall.h): it
// is to be handled again later, look-ups included. True when it is done with: forwarded,
// refused by the server, or needing no call.
bool processEvent(ipp_t* message);

// "cups-event.jobEvent" and "cups-event.printerEvent" with their parameter lists; return the
// result of callServer.
int sendJobEvent(const JobEvent& event);
int sendPrinterEvent(const PrinterEvent& event);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTFORWARDER_H_
