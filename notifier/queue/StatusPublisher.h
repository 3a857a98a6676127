#ifndef QUORVANE_NOTIFIER_STATUSPUBLISHER_H_
#define QUORVANE_NOTIFIER_STATUSPUBLISHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "StatusFile.h"

// The delivering loop's account of itself, kept in a DeliveryStatus and written to the status
// file (StatusFile.h) for the administrator and for monitoring. The loop records what happened
// and says when what it recorded holds together (publish); a thread of the publisher's own
// writes the file, so that the loop never waits for the disk. While the loop is held up (a
// call that may last minutes, a wait for look-ups), that thread keeps the file true on its own:
// it shows what the loop recorded last with the events that the taking side takes and loses
// meanwhile, read afresh.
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

  // What the taking side changes on its own thread, read on the publisher's: each part must be
  // safe to read from any thread.
  struct TakingSide {
    uint64_t backlog = 0;  // events waiting, in the journal or held in memory
    uint64_t lost = 0;     // events the taking side lost, each with its ERROR line
  };

  // The file at `path`; `newJournal`: the journal was made by this process, and the totals
  // start at 0 whatever the file holds. `takingSide` is called on any thread.
  StatusPublisher(std::string path, std::string server, int64_t pid, bool newJournal,
                  std::function<TakingSide()> takingSide);
  // Stops the thread: only what publish(true) wrote is sure to be in the file.
  ~StatusPublisher();
  StatusPublisher(const StatusPublisher&) = delete;
  StatusPublisher& operator=(const StatusPublisher&) = delete;

  const std::string& path() const { return _path; }

  // The loop's record, on its thread alone.
  // A call the server answered: accepted, or refused with `reason`.
  void accepted();
  void refused(const std::string& reason);
  // A try that did not deliver the event and is made again later.
  void retried(const std::string& reason);
  // After a failed try, the next comes after `wait`; `eventTries`: the tries of the first event
  // in a row that failed in a way that marks the event (RetryPolicy.h, marksTheEvent), 0 when
  // this one did not.
  void retrying(std::chrono::seconds wait, int eventTries);
  void setAside();
  // What waits: `backlog` events, the oldest of them taken at `oldestArrival` (0: none).
  void waiting(uint64_t backlog, int64_t oldestArrival);
  void waiting(uint64_t backlog) { _status.backlog = backlog; }

  // What the loop recorded holds together, with `lost` events lost on the delivering side and
  // `deadLetters` events in the dead-letter file. The thread rewrites the file when what it
  // shows would change, at most once every kInterval and at most that long after this call;
  // `now`: rewritten on this thread before it returns, whatever the time (for the end). A file
  // that cannot be written gets one WARNING line until it can be again; the old one stays.
  void publish(bool now, uint64_t lost, uint64_t deadLetters);

  // While one lives, the loop is held up and records nothing. It publishes what the loop
  // recorded (as publish(false, lost, deadLetters)), and the thread rewrites the file as the
  // taking side's backlog and losses change, at most once every kInterval. When it goes, the
  // loop's record takes the backlog as it is then.
  class HeldUp {
   public:
    HeldUp(StatusPublisher& publisher, uint64_t lost, uint64_t deadLetters);
    ~HeldUp();
    HeldUp(const HeldUp&) = delete;
    HeldUp& operator=(const HeldUp&) = delete;

   private:
    StatusPublisher& _publisher;
  };

 private:
  // Hands the loop's record to the thread; returns its version.
  uint64_t hand(bool heldUp);
  void run();
  // Writes `shown`, the record of `version`, with the totals, unless a later one has been
  // written or what the file shows would not change.
  void write(DeliveryStatus shown, uint64_t version);

  std::string _path;
  std::function<TakingSide()> _takingSide;
  // The loop's own; its `lost` counts the delivering side's losses only.
  DeliveryStatus _status;
  DeliveryStatus _previous;  // the totals that the last process left, in its *Total fields

  // What the loop hands the thread.
  std::mutex _mutex;
  std::condition_variable _changed;
  DeliveryStatus _recorded;
  uint64_t _version = 0;  // how often the loop published
  bool _pending = false;  // it published since the thread last looked
  bool _heldUp = false;
  bool _stopping = false;
  Clock::time_point _lookedAt;  // when the thread last looked; the thread's own

  // One writer at a time, the thread or publish(true).
  std::mutex _writeMutex;
  std::string _written;  // the text last written, its time left out
  uint64_t _writtenVersion = 0;
  bool _fault = false;

  std::thread _thread;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_STATUSPUBLISHER_H_
