#include "HoldingIntake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "CupsHandles.h"
#include "InputPipe.h"
#include "NotificationReader.h"
#include "NotifierLog.h"

namespace quorvane::notifier {

namespace {

// As the intake commits: what arrived together, and at most this many before a sync.
constexpr uint64_t kMaxBatch = 512;

}  // namespace

HoldingIntake::HoldingIntake(int fd, Journal& journal) : _fd(fd), _journal(journal) {
  _stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _thread = std::thread([this] { run(); });
}

HoldingIntake::~HoldingIntake() {
  stop();
  if (_stopFd >= 0) ::close(_stopFd);
}

void HoldingIntake::stop() {
  if (!_thread.joinable()) return;
  _stopping = true;
  const uint64_t one = 1;
  if (::write(_stopFd, &one, sizeof one) < 0) {
    // The thread sees _stopping at its next notification; an eventfd write fails only on
    // overflow, which one write cannot reach.
  }
  _thread.join();
}

void HoldingIntake::run() {
  {
    HeldStderrLines held;
    NotificationReader reader(_fd);
    std::string raw;
    for (;;) {
      if (!reader.buffered()) {
        // Between two notifications: the place to stop at, and to sync what came together.
        commit();
        if (_stopping) break;
        if (!inputWaiting(_fd)) {
          pollfd fds[2] = {{_fd, POLLIN, 0}, {_stopFd, POLLIN, 0}};
          const int n = ::poll(fds, _stopFd >= 0 ? 2 : 1, _stopFd >= 0 ? -1 : 100);
          if (n < 0 && errno != EINTR) break;
          if (n <= 0 || (fds[1].revents & POLLIN) != 0) continue;
        }
      }
      if (reader.takePlain(raw)) {
        printStderr("DEBUG: state=%d\n", static_cast<int>(IPP_STATE_DATA));
        if (!take(raw)) break;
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
        if (!take(raw)) break;
        continue;
      }
      // The end of the input, or bytes that are no notification, which end it as well: the
      // intake that reads it next finds its end at once, and says so.
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, _fd);
        ::close(null);
      }
      break;
    }
    commit();
  }
}

bool HoldingIntake::take(const std::string& raw) {
  const auto arrival = static_cast<int64_t>(std::time(nullptr));
  switch (_journal.append(raw, arrival)) {
    case Journal::AppendResult::Appended:
      if (++_pending >= kMaxBatch) commit();
      return true;
    case Journal::AppendResult::Full:
      logMessage("ERROR", "event lost: journal %s is full (SpoolLimit reached): %s",
                 _journal.path().c_str(), summarizeNotificationBytes(raw).c_str());
      return true;
    case Journal::AppendResult::Failed:
      break;
  }
  logMessage("ERROR",
             "event lost: cannot write journal %s (%s): %s; the input waits for delivery to start",
             _journal.path().c_str(), std::strerror(errno),
             summarizeNotificationBytes(raw).c_str());
  return false;
}

void HoldingIntake::commit() {
  HeldStderrLines::flush();
  if (_pending == 0) return;
  if (!_journal.commit()) {
    logMessage("ERROR", "journal %s: cannot sync %llu events to disk (%s); delivering them anyway",
               _journal.path().c_str(), static_cast<unsigned long long>(_pending),
               std::strerror(errno));
  }
  _pending = 0;
}

}  // namespace quorvane::notifier
