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

// The journal this process delivers from, opened and locked, with what opening it mended
// logged: the journal of the recipient (serverHost, serverPort) in settings.spoolDir, unless
// another notifier process holds it. Then the input on `fd` is taken at once, and durably, into
// another journal of the server (ServerJournals.h) while the recipient's own is awaited for a
// few seconds. When the process that held it lets it go within them (a restart of the
// scheduler, its predecessor still delivering), the own journal is taken, and what was taken
// meanwhile is moved behind what the predecessor left. When it does not (a second subscription
// to the same server), this process delivers from the other journal, with its own facts, dead
// letters and status beside it. The server's own journal, once taken, also takes the events
// that the processes of its other journals left there and that no process holds, and their
// dead letters go to its own.
//
// On any failure (no spool directory, none writable, no journal of the server free, an
// unreadable journal): one ERROR line and null, and the notifier forwards without the queue.
std::unique_ptr<Journal> openDeliveryJournal(const QueueSettings& settings, int fd);

// Runs until the input ends or SIGTERM arrives and what could be delivered within a few seconds
// after that is. Returns the exit status, 0.
int runQueuedEventLoop(int fd, cups_lang_t* language, Journal& journal,
                       const QueueSettings& settings);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_QUEUEDDELIVERY_H_
