#ifndef QUORVANE_DOCTOR_ERRORLOGCHECK_H_
#define QUORVANE_DOCTOR_ERRORLOGCHECK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CheckResult.h"
#include "Deadline.h"
#include "HostSetup.h"

namespace quorvane::doctor {

// What the scheduler's error log tells of the last day about the notifier: the notifier's own
// lines ("[Notifier] quorvane: ...", "[Notifier] quorvanes: ..." where the scheduler ran it by
// that name) and the scheduler's lines about quorvane:// and quorvanes:// subscriptions and the
// notifier's program. Lines about other recipients (dbus://, rss://) are not counted.
struct ErrorLogCounts {
  int notifierErrors = 0;         // the notifier's ERROR lines, but for servers not subscribed
  std::string lastNotifierError;  // the newest of them, whole
  int unsubscribedErrors = 0;     // ERROR lines about a server no subscription names now
  int droppedEvents = 0;          // "Unable to send event for subscription N (quorvane:...)"
  int notifierExits = 0;          // crashed, stopped with an error, went away
  int untrusted = 0;              // "insecure permissions" of the notifier's file
  std::string lastExit;           // the newest of those two kinds, whole
  // Per server as the notifier names it (HOST:PORT): the newest line about it, and whether it
  // tells of a call the server refused (not one that found no connection, nor one to a server
  // that failed the TLS checks: those never reached it).
  struct ServerLine {
    std::string line;
    bool refused = false;
    int refusals = 0;
    int64_t when = 0;  // the line's time, seconds since the epoch
  };
  std::map<std::string, ServerLine> servers;
  std::optional<int64_t> lastWithoutQueue;  // "forwarding without the delivery queue"
  std::string lastWithoutQueueLine;
  // false: the time bound ended the reading before the day's start; what is counted is then
  // only of the lines since readBackTo.
  bool readWhole = true;
  int64_t readBackTo = 0;  // the oldest line's time within the day, 0 before any
  // Lines of the day from before their cause was mended (see LogHorizon): told, not counted.
  int olderErrors = 0;
  std::string olderErrorsBefore;  // what ended them, as LogHorizon::Mark::what says it
  int olderExits = 0;
  std::string olderExitsBefore;
  // Ends by SIGTERM, as the doctor's own fixes stop a notifier, and the "went away" lines that
  // follow them: not crashes.
  int stopsByTerm = 0;
};

// Where the lines of a cause that is over end: per server, its last accepted call or the start
// of the notifier now delivering to it, whichever is later, from the notifier's status files.
struct LogHorizon {
  // Seconds since the epoch, 0 for not known. An error in the second of either still counts.
  // An end of the notifier up to the second after the start of the one running now was that
  // of an earlier one (the scheduler starts the next at once, and a start time read from
  // /proc may fall up to a second short of the log's stamp); the one running now has not
  // ended.
  struct Mark {
    int64_t accepted = 0;
    int64_t started = 0;
    bool covers(int64_t errorAt) const { return errorAt < accepted || errorAt < started; }
    bool coversEnd(int64_t endAt) const {
      return endAt < accepted || (started > 0 && endAt <= started + 1);
    }
    // "the last accepted call at TIME" or "the start of the notifier now running at TIME"
    std::string what() const;
  };
  std::map<std::string, Mark> servers;  // by HOST:PORT, as serverName writes it
  // For lines that name no server and for the notifier's ends: the earliest of the servers'
  // marks, as those lines may be about any of them.
  Mark all;
};

// The seconds since the epoch of a line's "[22/Mar/2024:10:11:12 +0100]" stamp (microseconds,
// as LogTimeFormat usecs writes them, allowed); none for a line without one.
std::optional<int64_t> logLineTime(std::string_view line);

// How a backward reading ended: at the file's start or where `each` asked (Done), at the
// deadline, or on an error.
enum class LogRead { Done, OutOfTime, Failed };

// Calls `each` with the lines of the file at `path`, newest first, reading from its end in
// blocks, until `each` returns false or the file's start is reached: memory stays bounded
// however large the log. Blank lines are passed over; a line longer than 64 KiB is cut after
// that much. Before each block the deadline is asked, so that neither a day of many gigabytes
// nor a line without end holds the reading past it. Failed with `error` set when the file
// cannot be read.
LogRead readLinesBackwards(const std::string& path,
                           const std::function<bool(std::string_view)>& each, std::string& error,
                           const Deadline& deadline = Deadline::never());

// Takes lines newest first, as readLinesBackwards gives them; false once a line is older than
// the day before `now`. `subscribed` lists every HOST:PORT the subscriptions name.
class ErrorLogCounter {
 public:
  ErrorLogCounter(int64_t now, std::vector<std::string> subscribed, const LogHorizon& horizon = {});
  bool take(std::string_view line);
  // What was taken; "went away" lines with no older end of the notifier among the lines taken
  // count as exits.
  ErrorLogCounts counts() const;

 private:
  void countExit(int64_t when, std::string_view line);
  int64_t _now;
  std::vector<std::string> _subscribed;
  LogHorizon _horizon;
  ErrorLogCounts _counts;
  // "went away" lines newer than any end of the notifier read so far: whether they count
  // depends on how the one before them ended.
  std::vector<std::pair<int64_t, std::string>> _goneAway;
};

// Counts over a log's whole text; `now` is seconds since the epoch.
ErrorLogCounts countErrorLog(std::string_view text, int64_t now,
                             const std::vector<std::string>& subscribed,
                             const LogHorizon& horizon = {});

// ErrorLog from cups-files.conf, when it is a file, read back over the last day or until
// `deadline`; skip when it cannot be read, a note when it is syslog or stderr. When the deadline
// stopped the reading, what was found stands with a note saying how far back it was read, and
// what would have been ok is a skip: the rest of the day was not seen. `counts` receives what
// was read, for the checks of the calls (server.calls) and of the notifier's mode. Errors and
// ends of the notifier before `horizon` are notes: their cause is over.
CheckResults checkErrorLog(const HostSetup& setup, int64_t now,
                           const std::vector<std::string>& subscribed, const Deadline& deadline,
                           std::optional<ErrorLogCounts>& counts, const LogHorizon& horizon = {});

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_ERRORLOGCHECK_H_
