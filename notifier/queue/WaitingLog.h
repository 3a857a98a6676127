#ifndef QUORVANE_NOTIFIER_WAITINGLOG_H_
#define QUORVANE_NOTIFIER_WAITINGLOG_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "DeliveryTrouble.h"

// The log lines about delivery waiting: one WARNING when it starts to wait, or waits for
// another reason, and one when it goes on again, with how long it waited. The tries in between
// say nothing, so that an outage of an hour costs the log two lines, not one per try.
namespace quorvane::notifier {

class WaitingLog {
 public:
  using Clock = std::chrono::steady_clock;

  // `server` ("host:port") begins each line.
  explicit WaitingLog(std::string server) : _server(std::move(server)) {}

  // A try failed with `trouble` (its `reason` in words) and the next comes after `wait`;
  // `callTimeLimit` was the try's time limit, `queued` the events in the journal.
  void waiting(Trouble trouble, const std::string& reason, double callTimeLimit, uint64_t queued,
               std::chrono::seconds wait);
  // An event went through: if delivery was waiting, it says for how long.
  void resumed(uint64_t queued);
  // The event delivery waited on was set aside: what comes next starts afresh, without a line.
  void forget() { _on = Trouble::None; }

 private:
  std::string _server;
  Trouble _on = Trouble::None;  // why delivery waits; None: it does not
  Clock::time_point _since;
};

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_WAITINGLOG_H_
