#ifndef QUORVANE_NOTIFIER_EVENTFORWARDER_H_
#define QUORVANE_NOTIFIER_EVENTFORWARDER_H_

#include <cups/ipp.h>

namespace notifier {

// Turns one event notification into at most one call to the print-management server. The
// message stays the caller's and is only read (with its own attribute cursor).
void processEvent(ipp_t* message);

}  // namespace notifier

#endif  // QUORVANE_NOTIFIER_EVENTFORWARDER_H_
