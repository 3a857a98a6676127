#include "StatusPublisher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "NotifierLog.h"

namespace quorvane::notifier {

namespace {

int64_t wallClock() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

StatusPublisher::StatusPublisher(std::string path, std::string server, int64_t pid, bool newJournal,
                                 std::function<TakingSide()> takingSide)
    : _path(std::move(path)), _takingSide(std::move(takingSide)) {
  _status.server = std::move(server);
  _status.pid = pid;
  _status.refusedSinceAccepted = 0;
  if (!newJournal) {
    std::string error;
    if (const auto last = readDeliveryStatus(_path, error)) _previous = *last;
  }
  _recorded = _status;
  _thread = std::thread([this] { run(); });
}

StatusPublisher::~StatusPublisher() {
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _changed.notify_all();
  _thread.join();
}

void StatusPublisher::accepted() {
  ++_status.accepted;
  _status.lastAccepted = wallClock();
  // The server takes calls again: what it refused before is mended, and nothing waits.
  _status.refusedSinceAccepted = 0;
  _status.retryWait = 0;
  _status.eventTries = 0;
}

void StatusPublisher::refused(const std::string& reason) {
  ++_status.failed;
  _status.refusedSinceAccepted = _status.refusedSinceAccepted.value_or(0) + 1;
  _status.lastFailure = wallClock();
  _status.lastFailureReason = reason;
  _status.lastRefused = _status.lastFailure;
  _status.lastRefusedReason = reason;
}

void StatusPublisher::retrying(std::chrono::seconds wait, int eventTries) {
  _status.retryWait = static_cast<uint64_t>(std::max<int64_t>(wait.count(), 0));
  _status.eventTries = static_cast<uint64_t>(std::max(eventTries, 0));
}

void StatusPublisher::setAside() {
  ++_status.setAside;
  // Delivery goes on behind it at once.
  _status.retryWait = 0;
  _status.eventTries = 0;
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
  _status.lost = lost;
  _status.deadLetters = deadLetters;
  const uint64_t version = hand(false);
  if (!now) return;
  DeliveryStatus shown = _status;
  shown.lost += _takingSide().lost;
  write(std::move(shown), version);
}

uint64_t StatusPublisher::hand(bool heldUp) {
  std::lock_guard<std::mutex> lock(_mutex);
  _recorded = _status;
  // A thread that has something to look at already wakes by itself when it is due.
  if (!_pending) _changed.notify_all();
  _pending = true;
  if (heldUp) _heldUp = true;
  return ++_version;
}

StatusPublisher::HeldUp::HeldUp(StatusPublisher& publisher, uint64_t lost, uint64_t deadLetters)
    : _publisher(publisher) {
  _publisher._status.lost = lost;
  _publisher._status.deadLetters = deadLetters;
  _publisher.hand(true);
}

StatusPublisher::HeldUp::~HeldUp() {
  {
    std::lock_guard<std::mutex> lock(_publisher._mutex);
    _publisher._heldUp = false;
  }
  // Events came in meanwhile: what the thread showed must not go back to what was recorded
  // before the loop was held up.
  _publisher._status.backlog = _publisher._takingSide().backlog;
}

void StatusPublisher::run() {
  std::unique_lock<std::mutex> lock(_mutex);
  while (!_stopping) {
    if (!_pending && !_heldUp) {
      _changed.wait(lock);
      continue;
    }
    if (const Clock::time_point due = _lookedAt + kInterval; Clock::now() < due) {
      _changed.wait_until(lock, due);
      continue;
    }
    DeliveryStatus shown = _recorded;
    const uint64_t version = _version;
    const bool heldUp = _heldUp;
    _pending = false;
    _lookedAt = Clock::now();
    lock.unlock();
    // The loop, held up, changes nothing of its record; only the taking side goes on. Otherwise
    // the backlog the loop recorded is the one that holds together with its counts.
    const TakingSide taking = _takingSide();
    if (heldUp) shown.backlog = taking.backlog;
    shown.lost += taking.lost;
    write(std::move(shown), version);
    lock.lock();
  }
}

void StatusPublisher::write(DeliveryStatus shown, uint64_t version) {
  shown.acceptedTotal = _previous.acceptedTotal + shown.accepted;
  shown.failedTotal = _previous.failedTotal + shown.failed;
  shown.setAsideTotal = _previous.setAsideTotal + shown.setAside;
  shown.lostTotal = _previous.lostTotal + shown.lost;
  shown.updated = 0;
  const std::string text = formatDeliveryStatus(shown);
  std::lock_guard<std::mutex> lock(_writeMutex);
  if (version < _writtenVersion || text == _written) return;
  shown.updated = wallClock();
  if (writeDeliveryStatus(_path, shown)) {
    _written = text;
    _writtenVersion = version;
    _fault = false;
  } else if (!_fault) {
    logMessage("WARNING", "status file %s: %s", _path.c_str(), std::strerror(errno));
    _fault = true;
  }
}

}  // namespace quorvane::notifier
