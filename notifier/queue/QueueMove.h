#ifndef QUORVANE_NOTIFIER_QUEUEMOVE_H_
#define QUORVANE_NOTIFIER_QUEUEMOVE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "JournalFiles.h"
#include "NotifierConfig.h"
#include "Recipient.h"

// Moving a server's queue to another server. After a subscription is made anew for a corrected
// address (a mistyped port, a server that moved), the events taken for the old address wait in
// its journal, and no notifier will send them: the move puts them into the new address's
// journal, after what waits there already and in the order they came, with the answers of the
// look-ups made when they were taken (EventFacts.h), numbered afresh for the new journal. The
// old address's dead letters go into the new address's dead-letter file, still set aside; its
// kept-aside files that pass the rules are carried over into its dead-letter file first.
//
// Both journals' locks are taken before anything is read, and the move is refused while a
// notifier holds either: one for the old address would be delivering meanwhile, one for the
// new address appending. Crash-safe in this order: the look-ups, then the events, then the dead
// letters are appended to the new files and synced; only then are they marked delivered in the
// old ones. Killed at any point, nothing is lost: what the old files still show waiting is
// moved by the next run, which first looks at the end of the new files and goes on after what
// a run cut short left there, so that nothing is added twice either, as long as nothing came
// into or left the new journal in between (else an event may come twice, never more).
namespace quorvane::notifier {

struct MoveCounts {
  uint64_t events = 0;        // waiting events now in the new journal
  uint64_t lookedUp = 0;      // of them, those whose look-ups went with them
  uint64_t alreadyThere = 0;  // events that waited in the new journal before
  uint64_t deadLetters = 0;
  // Left for the old address: the new journal or dead-letter file had no room for them under
  // SpoolLimit.
  uint64_t eventsLeft = 0;
  uint64_t deadLettersLeft = 0;
};

// Moves what waits for `from` in settings.spoolDir to `to`, as the user the notifier runs as
// (the journals' owner). `files` takes the journals' writes and syncs (null: the system's), so
// that a test can end the process at any of them. Nullopt, with `error` set, when nothing was
// moved: a lock held, a journal that cannot be opened, the same journal for both, or no room.
std::optional<MoveCounts> moveQueue(const QueueSettings& settings, const RecipientAddress& from,
                                    const RecipientAddress& to, JournalFiles* files,
                                    std::string& error);

// `quorvane-notifier --move OLDHOST:OLDPORT NEWHOST:NEWPORT`, run as the scheduler's user: the
// move, with one line to standard output saying how many events and dead letters moved, or one
// to standard error saying why none did. Returns the exit status: 0 once everything moved, 1
// otherwise.
int moveQueueCommand(const std::string& from, const std::string& to);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_QUEUEMOVE_H_
