#ifndef QUORVANE_NOTIFIER_DEADLETTERS_H_
#define QUORVANE_NOTIFIER_DEADLETTERS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Journal.h"

// Events set aside: an event that the server was reached for, but that failed the same way
// time after time, leaves the head of the queue so that the events behind it go on. It is
// kept, in the journal's own record format and with the same crash safety, in the dead-letter
// file beside the journal: SpoolDir/HOST-PORT.dead. Nothing is tried from there until the
// administrator asks for it: `quorvane-notifier --requeue HOST:PORT` leaves a request file,
// SpoolDir/HOST-PORT.requeue, and the notifier for that server then delivers the events set
// aside until then ahead of its journal (at once when it runs, else when it next starts), and
// removes the request when they are all through.
namespace quorvane::notifier {

// The paths beside the journal at `journalPath`: its ".journal" replaced.
std::string deadLetterPath(const std::string& journalPath);
std::string requeueRequestPath(const std::string& journalPath);

// A look at the dead letters of the journal at `journalPath`, as inspectJournal gives it for
// the dead-letter file (a missing file: exists false, nothing waiting), and whether a re-queue
// has been asked for and not finished yet. Nothing is locked or changed.
struct DeadLetterSummary {
  JournalSummary letters;
  bool requeueRequested = false;
};
std::optional<DeadLetterSummary> inspectDeadLetters(
    const std::string& journalPath, std::string& error,
    const std::function<void(const JournalRecord&)>& each = {});

// `quorvane-notifier --requeue HOST:PORT`: asks the notifiers for that server, found through
// quorvane.conf's SpoolDir, to try their dead letters again: a request beside each of its
// journals (ServerJournals.h) whose dead letters wait. Writes one line to standard output
// on success and to standard error on failure; returns the exit status (0, or 1).
int requeueDeadLetters(const std::string& recipient);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_DEADLETTERS_H_
