#ifndef QUORVANE_NOTIFIER_QUEUEDDELIVERY_H_
#define QUORVANE_NOTIFIER_QUEUEDDELIVERY_H_

#include <cups/language.h>

#include <memory>

#include "Journal.h"
#include "NotifierConfig.h"

// The notifier with a durable queue between its input and the server: an intake thread takes
// every notification into the recipient's journal as it arrives, and the delivering loop
// (DeliveryLoop.h) forwards the journal's events strictly in order, each exactly as the plain
// event loop would.
namespace quorvane::notifier {

// The journal of the recipient (serverHost, serverPort) in settings.spoolDir, opened and locked,
// with what opening it mended logged. On any failure (no spool directory, none writable, the
// journal held by another notifier process beyond a few seconds, an unreadable journal): one
// ERROR line and null, and the notifier forwards without the queue.
std::unique_ptr<Journal> openDeliveryJournal(const QueueSettings& settings);

// Runs until the input ends or SIGTERM arrives and what could be delivered within a few seconds
// after that is. Returns the exit status, 0.
int runQueuedEventLoop(int fd, cups_lang_t* language, Journal& journal,
                       const QueueSettings& settings);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_QUEUEDDELIVERY_H_
