#ifndef QUORVANE_DOCTOR_ERRORLOGCHECK_H_
#define QUORVANE_DOCTOR_ERRORLOGCHECK_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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
  ErrorLogCounter(int64_t now, std::vector<std::string> subscribed);
  bool take(std::string_view line);
  const ErrorLogCounts& counts() const { return _counts; }

 private:
  int64_t _now;
  std::vector<std::string> _subscribed;
  ErrorLogCounts _counts;
};

// Counts over a log's whole text; `now` is seconds since the epoch.
ErrorLogCounts countErrorLog(std::string_view text, int64_t now,
                             const std::vector<std::string>& subscribed);

// ErrorLog from cups-files.conf, when it is a file, read back over the last day or until
// `deadline`; skip when it cannot be read, a note when it is syslog or stderr. When the deadline
// stopped the reading, what was found stands with a note saying how far back it was read, and
// what would have been ok is a skip: the rest of the day was not seen. `counts` receives what
// was read, for the checks of the calls (server.calls) and of the notifier's mode.
CheckResults checkErrorLog(const HostSetup& setup, int64_t now,
                           const std::vector<std::string>& subscribed, const Deadline& deadline,
                           std::optional<ErrorLogCounts>& counts);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_ERRORLOGCHECK_H_
