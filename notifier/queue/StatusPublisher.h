#ifndef QUORVANE_NOTIFIER_STATUSPUBLISHER_H_
#define QUORVANE_NOTIFIER_STATUSPUBLISHER_H_

#include <chrono>
#include <cstdint>
#include <string>

#include "StatusFile.h"

// The delivering loop's account of itself, kept in a DeliveryStatus and written to the status
// file (StatusFile.h) for the administrator and for monitoring. The loop says what happened;
// publish decides when the file is rewritten.
//
// Totals. The *_total counters go on from those in the file that the last notifier process
// left, read when the publisher is made. They start at 0 with a new journal, and when that
// file is missing or cannot be read. A process that dies between two writes leaves out what
// it counted since the last one: at most about a second's worth.
namespace quorvane::notifier {

class StatusPublisher {
 public:
  using Clock = std::chrono::steady_clock;
  // The file is rewritten at most this often.
  static constexpr std::chrono::seconds kInterval{1};

  // The file at `path`; `newJournal`: the journal was made by this process, and the totals
  // start at 0 whatever the file holds.
  StatusPublisher(std::string path, std::string server, int64_t pid, bool newJournal);

  const std::string& path() const { return _path; }

  // A call the server answered: accepted, or refused with `reason`.
  void accepted();
  void refused(const std::string& reason);
  // A try that did not deliver the event and is made again later.
  void retried(const std::string& reason);
  void setAside() { ++_status.setAside; }
  // What waits: `backlog` events, the oldest of them taken at `oldestArrival` (0: none).
  void waiting(uint64_t backlog, int64_t oldestArrival);
  void waiting(uint64_t backlog) { _status.backlog = backlog; }

  // Rewrites the file with these totals when what it shows would change, at most once every
  // kInterval unless `now`. A file that cannot be written gets one WARNING line until it can
  // be again; the old one stays as it was.
  void publish(bool now, uint64_t lost, uint64_t deadLetters);

 private:
  std::string _path;
  DeliveryStatus _status;
  DeliveryStatus _previous;  // the totals that the last process left, in its *Total fields
  std::string _written;      // the text last written, its time left out
  Clock::time_point _writtenAt;
  bool _fault = false;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_STATUSPUBLISHER_H_
