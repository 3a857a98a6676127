#ifndef QUORVANE_DOCTOR_ERRORLOGCHECK_H_
#define QUORVANE_DOCTOR_ERRORLOGCHECK_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "CheckResult.h"
#include "HostSetup.h"

namespace quorvane::doctor {

// What the scheduler's error log tells of the last day, counted over lines stamped within
// the day before `now`.
struct ErrorLogCounts {
  int notifierErrors = 0;  // "E [...] [Notifier] quorvane: ..." lines: failed calls and the like
  std::string lastNotifierError;  // the last of them, whole
  int droppedEvents = 0;          // "Unable to send event": the scheduler dropped events it had
  int notifierExits = 0;  // the notifier crashed on a signal or stopped with a non-zero status
};

// The seconds since the epoch of a line's "[22/Mar/2024:10:11:12 +0100]" stamp (microseconds,
// as LogTimeFormat usecs writes them, allowed); none for a line without one.
std::optional<int64_t> logLineTime(std::string_view line);

// Counts over the log's text; `now` is seconds since the epoch.
ErrorLogCounts countErrorLog(std::string_view text, int64_t now);

// ErrorLog from cups-files.conf, when it is a file; a note when it is syslog or stderr.
CheckResults checkErrorLog(const HostSetup& setup, int64_t now);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_ERRORLOGCHECK_H_
