#ifndef QUORVANE_NOTIFIER_STATUSFILE_H_
#define QUORVANE_NOTIFIER_STATUSFILE_H_

#include <cstdint>
#include <optional>
#include <string>

// What delivery to one server has done, for the administrator and for monitoring: a small text
// file beside the recipient's journal, SpoolDir/HOST-PORT.status, that the notifier rewrites
// whole (a new file renamed over the old, so a reader never sees half of one) at most once a
// second while it delivers, and once more when it ends.
//
// One "key value" pair per line, in this order; a reader ignores keys it does not know, and
// lines starting with '#'. Times are seconds since the epoch, 0 for never; the counters without
// "_total" count events since the notifier process started, those with it since the journal
// was created, across processes (StatusPublisher.h says what sets them back to 0).
//   format 1
//   server HOST:PORT                 the recipient, as subscribed ([v6]:port for IPv6)
//   pid N                            the notifier process that wrote the file
//   updated T                        when it was written
//   accepted N                       calls the server answered with success
//   failed N                         calls the server answered with a refusal (a fault, an
//                                    error status): the event is set aside for --requeue
//   retried N                        tries that did not deliver the event (no connection, no
//                                    answer, HTTP 429/502/503/504, look-ups not made) and are
//                                    made again later
//   set_aside N                      events moved to the dead-letter file
//   lost N                           events lost with an ERROR line (no room, no disk, damage)
//   last_accepted T                  the last call the server accepted
//   last_failure T                   the last failed, retried or set-aside try
//   last_failure_reason TEXT         its reason, the rest of the line ("" when none)
//   backlog N                        events waiting in the journal
//   oldest_waiting T                 arrival of the oldest waiting event, 0 when none waits
//   dead_letters N                   events waiting in the dead-letter file
//   accepted_total N                 accepted, failed, set_aside and lost since the journal
//   failed_total N                   was created
//   set_aside_total N
//   lost_total N
//   refused_since_accepted N         of `failed`, those since the last accepted call (since the
//                                    start when none was accepted): a refusal before a call
//                                    the server accepted is mended, and a try that got no
//                                    answer is no refusal
//   last_refused T                   the last refused call
//   last_refused_reason TEXT         its reason, the rest of the line ("" when none)
//   retry_wait N                     seconds delivery waits between the tries of the first
//                                    waiting event now, back-off included; 0 when it does not
//                                    wait
//   event_tries N                    tries of the first waiting event in a row that failed in a
//                                    way that marks the event itself rather than the server (the
//                                    connection closed without an answer, an HTTP 500, look-ups
//                                    refused): it is set aside after its tries; 0 when none
// A file without the totals (written by an older notifier) reads as totals of 0; one without
// refused_since_accepted reads without it (std::nullopt), the others as 0 and "".
namespace quorvane::notifier {

struct DeliveryStatus {
  std::string server;
  int64_t pid = 0;
  int64_t updated = 0;
  uint64_t accepted = 0;
  uint64_t failed = 0;
  uint64_t retried = 0;
  uint64_t setAside = 0;
  uint64_t lost = 0;
  int64_t lastAccepted = 0;
  int64_t lastFailure = 0;
  std::string lastFailureReason;
  uint64_t backlog = 0;
  int64_t oldestWaiting = 0;
  uint64_t deadLetters = 0;
  uint64_t acceptedTotal = 0;
  uint64_t failedTotal = 0;
  uint64_t setAsideTotal = 0;
  uint64_t lostTotal = 0;
  std::optional<uint64_t> refusedSinceAccepted;
  int64_t lastRefused = 0;
  std::string lastRefusedReason;
  uint64_t retryWait = 0;
  uint64_t eventTries = 0;
};

// The status file beside the journal at `journalPath`: its ".journal" replaced by ".status".
std::string statusFilePath(const std::string& journalPath);

// The file's text for `status`; line breaks in the texts become spaces.
std::string formatDeliveryStatus(const DeliveryStatus& status);
// Reads what formatDeliveryStatus wrote; nullopt when `text` is not a status file of a format
// this program knows.
std::optional<DeliveryStatus> parseDeliveryStatus(const std::string& text);

// Writes `status` to `path` through a temporary file in the same directory (mode 0600) renamed
// over it. Returns false with errno set on failure; the old file then stays as it was.
bool writeDeliveryStatus(const std::string& path, const DeliveryStatus& status);
// Reads the file at `path`; nullopt with `error` set when it is missing, unreadable or not a
// status file.
std::optional<DeliveryStatus> readDeliveryStatus(const std::string& path, std::string& error);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_STATUSFILE_H_
