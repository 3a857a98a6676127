#ifndef QUORVANE_NOTIFIER_EVENTLOOP_H_
#define QUORVANE_NOTIFIER_EVENTLOOP_H_

#include <cups/language.h>

namespace quorvane::notifier {

// Reads IPP event notifications from fd one at a time, hands each complete one to
// processEvent and reports those that lack what a subject or text needs, with a dump.
// Returns the exit status (0) once a read ends in the idle or error state: end of input.
int runEventLoop(int fd, cups_lang_t* language);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_EVENTLOOP_H_
