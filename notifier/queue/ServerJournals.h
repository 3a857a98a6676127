#ifndef QUORVANE_NOTIFIER_SERVERJOURNALS_H_
#define QUORVANE_NOTIFIER_SERVERJOURNALS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "Journal.h"

// The journals of one server. The scheduler runs one notifier process per subscription, and a
// journal is delivered by the one process that holds its lock. The server's own journal,
// HOST-PORT.journal, is the first; a second notifier process for the same server (a second
// subscription to it) takes one of its own beside it, HOST-PORT.2.journal, a third
// HOST-PORT.3.journal, and so on. Each has its files beside it, named as for the first:
// HOST-PORT.2.facts, .dead, .requeue and .status.
namespace quorvane::notifier {

// The most journals one server has, the first included.
inline constexpr unsigned kMaxJournals = 16;

// Journal `number` of the server whose own journal is `journalPath`: that path for 1, else the
// path with ".N" put before its ".journal".
std::string numberedJournalPath(const std::string& journalPath, unsigned number);

// Which of its server's journals the file `fileName` (a name, no directory) is: 1 for a name
// as journalPath makes it, N for "HOST-PORT.N.journal" with N from 2 to kMaxJournals, and 0
// for a name that is neither. `ownName`, when given, receives the name of the server's own
// journal.
unsigned journalNumber(const std::string& fileName, std::string* ownName = nullptr);

// The journals of the server whose own journal is `journalPath` that exist now, with their
// numbers, the own one first (also when it does not exist: it is where the server's events go
// first).
struct NumberedJournal {
  unsigned number = 1;
  std::string path;
};
std::vector<NumberedJournal> serverJournals(const std::string& journalPath);

// Moves what waits in `from` to the end of `to`, in order, arrival times kept: appended and
// committed there first, then marked delivered in `from`, so that a crash in between leaves an
// event in both rather than in neither. Neither journal may be in use by another thread.
// Returns the events moved; fewer than waited when `to` is full or cannot be written, with
// `error` set. With the facts files of both (EventFacts.h), the answers stored for the events
// go with them, under their new numbers, committed before the events are: an event keeps what
// the scheduler knew when it was taken rather than being looked up again as it leaves. Those
// the facts file cannot take are looked up then.
uint64_t moveWaitingEvents(Journal& from, Journal& to, std::string& error,
                           Journal* fromFacts = nullptr, Journal* toFacts = nullptr);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_SERVERJOURNALS_H_
