#ifndef QUORVANE_NOTIFIER_DEADLETTERS_H_
#define QUORVANE_NOTIFIER_DEADLETTERS_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Journal.h"
#include "JournalSalvage.h"

// Events set aside: an event that the server was reached for, but that failed the same way
// time after time, leaves the head of the queue so that the events behind it go on. It is
// kept, in the journal's own record format and with the same crash safety, in the dead-letter
// file beside the journal: SpoolDir/HOST-PORT.dead. Nothing is tried from there until the
// administrator asks for it: `quorvane-notifier --requeue HOST:PORT` leaves a request file,
// SpoolDir/HOST-PORT.requeue, and the notifier for that server then delivers the events set
// aside until then ahead of its journal (at once when it runs, else when it next starts), and
// removes the request when they are all through.
//
// Kept aside. A dead-letter file that cannot serve as one must not hold delivery up: one that
// is damaged (not a journal file, or unreadable) or that cannot be trusted (not a regular file,
// or failing the rules of SpoolPermissions.h) is renamed HOST-PORT.dead.YYYYMMDDTHHMMSSZ (the
// time in UTC; "-2", "-3", ... after it when that name is taken), and a new one is started.
// The letters of a kept-aside file that passes those rules (a damaged one does) are carried
// over into the dead-letter file, after what it holds, with the delivered mark's help where a
// whole one is left (see salvageRecords); the file is then renamed with ".copied" after its
// name and stays as it was for the administrator to look at. One that fails the rules is left
// as it is and none of what it holds is delivered, as whoever made it so may have put events
// of their own in it; once the administrator has made it pass them (owner, mode), it is carried
// over at the next opening or re-queue. So nothing a notifier set aside is lost to damage, and
// delivery never waits for a file it cannot use.
namespace quorvane::notifier {

// The paths beside the journal at `journalPath`: its ".journal" replaced.
std::string deadLetterPath(const std::string& journalPath);
std::string requeueRequestPath(const std::string& journalPath);

// A dead-letter file kept aside.
struct KeptAsideFile {
  std::string path;
  bool copied = false;  // its letters are in the dead-letter file now
  int64_t keptAt = 0;   // when it was kept aside, from its name: seconds since the epoch
};
// What a file name in the spool tells when it is that of a kept-aside dead-letter file:
// `deadName` receives the name of the dead-letter file it was ("h-8631.dead"), and the result
// its state (path: the name alone). Nullopt for any other name.
std::optional<KeptAsideFile> keptAsideName(const std::string& fileName, std::string& deadName);
// The kept-aside files of the dead-letter file at `deadPath`, in the order they were kept aside.
std::vector<KeptAsideFile> keptAsideFiles(const std::string& deadPath);

// Why the file at `path` cannot serve as a dead-letter file for a notifier running as `owner`,
// as a phrase for the log ("not a journal file (unknown header)", "not a regular file (a
// directory)", "owned by uid 65534, not by uid 7 that the notifier runs as"); empty when it can
// as far as the file goes, or is not there. `trusted`: the file passes the rules of
// SpoolPermissions.h, so its whole records (`salvaged`, when given, says how many) are still
// this host's own and are carried over once it is kept aside.
std::string deadLetterFileFault(const std::string& path, uid_t owner, bool& trusted,
                                std::optional<SalvagedRecords>* salvaged = nullptr);

// The dead-letter file at `deadPath`, opened and locked, for whoever holds the lock of the
// journal beside it (the notifier delivering to that server, or --move), which keeps anyone
// else from keeping it aside at the same time. `options.owner` must be set. A file there that
// cannot serve is kept aside, with one ERROR line naming both files and why, and a new one is
// started; the letters of kept-aside files are then carried over into it (carryOverKeptAside).
// Null, with `error` set, when it cannot be opened even so (`busy`: another process holds it;
// a spool that fails its rules is never changed). What opening it mended is logged.
std::unique_ptr<Journal> openDeadLetters(const std::string& deadPath, const JournalOptions& options,
                                         std::string& error, bool& busy);

// Carries the letters of the kept-aside files of `letters` that pass the rules for `owner` over
// into it, committed, one INFO line for each file (an ERROR line when not all fit, and the rest
// go at the next call). Crash-safe: the file is renamed ".copied" only once its letters are in;
// a copy cut short by a crash goes on after what `letters` holds of it (heldAtEnd), rather than
// adding those a second time. For the holder of the journal's lock, as openDeadLetters.
void carryOverKeptAside(Journal& letters, uid_t owner);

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
// journals (ServerJournals.h) whose dead letters wait, those of kept-aside files that pass the
// rules included. A dead-letter file that cannot serve is kept aside first, as the notifier
// does it: at once when run as the spool's owner while no notifier holds that journal, else by
// the notifier when it next opens the file, which the request makes it do. Writes one line to
// standard output on success (and one more for each kept-aside file whose letters stay
// undelivered) and one line to standard error on failure; returns the exit status (0, or 1).
int requeueDeadLetters(const std::string& recipient);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_DEADLETTERS_H_
