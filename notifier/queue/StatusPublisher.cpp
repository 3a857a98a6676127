#include "StatusPublisher.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "NotifierLog.h"

namespace quorvane::notifier {

namespace {

int64_t wallClock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

StatusPublisher::StatusPublisher(std::string path, std::string server, int64_t pid, bool newJournal)
    : _path(std::move(path)) {
  _status.server = std::move(server);
  _status.pid = pid;
  if (!newJournal) {
    std::string error;
    if (const auto last = readDeliveryStatus(_path, error)) _previous = *last;
  }
}

void StatusPublisher::accepted() {
  ++_status.accepted;
  _status.lastAccepted = wallClock();
}

void StatusPublisher::refused(const std::string& reason) {
  ++_status.failed;
  _status.lastFailure = wallClock();
  _status.lastFailureReason = reason;
}

void StatusPublisher::retried(const std::string& reason) {
  ++_status.retried;
  _status.lastFailure = wallClock();
  _status.lastFailureReason = reason;
}

void StatusPublisher::waiting(uint64_t backlog, int64_t oldestArrival) {
  _status.backlog = backlog;
  _status.oldestWaiting = oldestArrival;
}

void StatusPublisher::publish(bool now, uint64_t lost, uint64_t deadLetters) {
  const Clock::time_point at = Clock::now();
  if (!now && at - _writtenAt < kInterval) return;
  _status.lost = lost;
  _status.deadLetters = deadLetters;
  _status.acceptedTotal = _previous.acceptedTotal + _status.accepted;
  _status.failedTotal = _previous.failedTotal + _status.failed;
  _status.setAsideTotal = _previous.setAsideTotal + _status.setAside;
  _status.lostTotal = _previous.lostTotal + _status.lost;
  DeliveryStatus shown = _status;
  shown.updated = 0;
  const std::string text = formatDeliveryStatus(shown);
  if (text == _written) return;
  _status.updated = wallClock();
  if (writeDeliveryStatus(_path, _status)) {
    _written = text;
    _writtenAt = at;
    _fault = false;
  } else if (!_fault) {
    logMessage("WARNING", "status file %s: %s", _path.c_str(), std::strerror(errno));
    _fault = true;
  }
}

}  // namespace quorvane::notifier
