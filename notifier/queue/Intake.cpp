#include "Intake.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>

#include "CupsHandles.h"
#include "InputPipe.h"
#include "NotificationReader.h"
#include "NotifierLog.h"

namespace quorvane::notifier {

namespace {

// Records taken before a sync even while more keep arriving, so that delivery never waits
// long for the first of a burst.
constexpr uint64_t kMaxBatch = 512;

// For a log line: `message` is the notification built, or null when only its bytes were taken.
std::string describe(const std::string& raw, ipp_t* message) {
  return message ? summarizeNotification(message) : summarizeNotificationBytes(raw);
}

}  // namespace

Intake::Intake(int fd, Journal& journal, LookupStage* lookups)
    : _fd(fd), _journal(journal), _lookups(lookups) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  _signalFd = ::signalfd(-1, &term, SFD_CLOEXEC);
  _thread = std::thread([this] { run(); });
}

Intake::~Intake() {
  if (_thread.joinable()) _thread.join();
  if (_signalFd >= 0) ::close(_signalFd);
}

Intake::Progress Intake::progress() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _progress;
}

Intake::Progress Intake::waitForRecords(uint64_t seenCommits, Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait_until(lock, until,
                      [&] { return _progress.ended || _progress.commits != seenCommits; });
  return _progress;
}

Intake::Progress Intake::waitForEnd(Clock::time_point until) const {
  std::unique_lock<std::mutex> lock(_mutex);
  _changed.wait_until(lock, until, [&] { return _progress.ended; });
  return _progress;
}

void Intake::deliveryFinished() {
  std::lock_guard<std::mutex> lock(_mutex);
  _deliveryFinished = true;
  _changed.notify_all();
}

void Intake::run() {
  {
    // A line per event, written once per commit rather than once per event.
    HeldStderrLines held;
    takeInput();
    commit();
  }
  finish();
}

void Intake::takeInput() {
  NotificationReader reader(_fd);
  std::string raw;
  bool stopping = false;
  Clock::time_point stopAt;
  for (;;) {
    if (!reader.buffered() && !inputWaiting(_fd)) {
      // Everything that arrived together is in: one sync for all of it.
      commit();
      int timeout = -1;
      if (stopping) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(stopAt - Clock::now());
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{_fd, POLLIN, 0}, {_signalFd, POLLIN, 0}};
      const int n = ::poll(fds, !stopping && _signalFd >= 0 ? 2 : 1, timeout);
      if (n < 0 && errno == EINTR) continue;
      if (!stopping && n > 0 && (fds[1].revents & POLLIN)) {
        // The scheduler is stopping, and may still write its last events (the jobs it stops,
        // server-stopped) before it closes the input: when systemd stops it, this process has
        // the signal at the same moment.
        signalfd_siginfo info;
        if (::read(_signalFd, &info, sizeof info) < 0) {
          // Nothing to do: the signal has been seen either way.
        }
        stopping = true;
        stopAt = Clock::now() + kInputAfterStop;
        reader.stopWaitingAt(stopAt);
        logMessage("DEBUG", "SIGTERM: taking input until it ends, for at most %lld s",
                   static_cast<long long>(kInputAfterStop.count()));
        continue;
      }
      if (stopping && n == 0) {
        logMessage("WARNING", "input still open %lld s after SIGTERM: taking no more of it",
                   static_cast<long long>(kInputAfterStop.count()));
        break;
      }
    }

    if (reader.takePlain(raw)) {
      printStderr("DEBUG: state=%d\n", static_cast<int>(IPP_STATE_DATA));
      take(raw, nullptr);
      if (_pending >= kMaxBatch) commit();
      continue;
    }
    IppMessage message(ippNew());
    raw.clear();
    ipp_state_t state;
    do {
      state = reader.read(message.get(), &raw);
    } while (state != IPP_STATE_DATA && state > IPP_STATE_IDLE);

    if (state == IPP_STATE_DATA) {
      printStderr("DEBUG: state=%d\n", static_cast<int>(state));
      take(raw, message.get());
      if (_pending >= kMaxBatch) commit();
      continue;
    }
    if (!stopping) {
      printStderr("DEBUG: state=%d\n", static_cast<int>(state));
      if (state == IPP_STATE_ERROR) printStderr("DEBUG: ippReadFile() returned IPP_ERROR!\n");
    } else if (!raw.empty()) {
      ++_lost;
      logMessage("ERROR", "event lost: the scheduler stopped while writing it (%zu bytes read)",
                 raw.size());
    }
    break;
  }
}

void Intake::take(const std::string& raw, ipp_t* message) {
  const auto arrival = static_cast<int64_t>(std::time(nullptr));
  if (unjournaled() == 0) {
    const uint64_t sequence = _journal.nextSequence();
    switch (_journal.append(raw, arrival)) {
      case Journal::AppendResult::Appended:
        ++_pending;
        if (_lookups) _forLookups.push_back({sequence, _journal.lastAppendedAt()});
        if (_journalFailing) {
          _journalFailing = false;
          logMessage("INFO", "journal %s can be written again: events are journaled again",
                     _journal.path().c_str());
        }
        return;
      case Journal::AppendResult::Full: {
        ++_lost;
        logMessage("ERROR", "event lost: journal %s is full (SpoolLimit reached): %s",
                   _journal.path().c_str(), describe(raw, message).c_str());
        std::lock_guard<std::mutex> lock(_mutex);
        ++_progress.full;
        return;
      }
      case Journal::AppendResult::Failed:
        if (!_journalFailing) {
          _journalFailing = true;
          logMessage("ERROR",
                     "cannot write journal %s (%s): forwarding events straight to the server, "
                     "in order, until it can be written again",
                     _journal.path().c_str(), std::strerror(errno));
        }
        // What went into the journal before goes out first.
        commit();
        break;
    }
  }
  std::lock_guard<std::mutex> lock(_mutex);
  if (_unjournaled.size() >= kMaxUnjournaled) {
    ++_lost;
    logMessage("ERROR",
               "event lost: journal %s cannot be written and %zu events wait unjournaled: %s",
               _journal.path().c_str(), _unjournaled.size(), describe(raw, message).c_str());
    return;
  }
  // Delivery may speak of it at once: the lines about taking it go first.
  HeldStderrLines::flush();
  JournalRecord record;
  record.arrival = arrival;
  record.payload = raw;
  _unjournaled.push_back(std::move(record));
  ++_progress.commits;
  _changed.notify_all();
}

bool Intake::frontUnjournaled(JournalRecord& record) const {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_unjournaled.empty()) return false;
  record = _unjournaled.front();
  return true;
}

void Intake::popUnjournaled() {
  std::lock_guard<std::mutex> lock(_mutex);
  if (!_unjournaled.empty()) _unjournaled.pop_front();
}

size_t Intake::unjournaled() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _unjournaled.size();
}

void Intake::commit() {
  HeldStderrLines::flush();
  if (_pending == 0) return;
  if (!_journal.commit()) {
    logMessage("ERROR", "journal %s: cannot sync %llu events to disk (%s); delivering them anyway",
               _journal.path().c_str(), static_cast<unsigned long long>(_pending),
               std::strerror(errno));
  }
  _pending = 0;
  if (_lookups) {
    _lookups->taken(_forLookups);
    _forLookups.clear();
  }
  std::lock_guard<std::mutex> lock(_mutex);
  ++_progress.commits;
  _changed.notify_all();
}

void Intake::finish() {
  std::unique_lock<std::mutex> lock(_mutex);
  _progress.ended = true;
  _progress.deadline = Clock::now() + kShutdownSeconds;
  _changed.notify_all();
  // A call that began before the end may hang for its whole time limit: what it carries stays
  // in the journal, so the process may end under it.
  const bool finished = _changed.wait_until(lock, _progress.deadline + std::chrono::seconds(1),
                                            [&] { return _deliveryFinished; });
  if (!finished) {
    const size_t held = _unjournaled.size();
    lock.unlock();
    if (held > 0) {
      logMessage("ERROR", "%zu events that the journal could not take are lost at the stop", held);
    }
    logMessage("INFO", "stopping with %llu events queued in %s for the next start",
               static_cast<unsigned long long>(_journal.waiting()), _journal.path().c_str());
    ::_exit(0);
  }
}

}  // namespace quorvane::notifier
