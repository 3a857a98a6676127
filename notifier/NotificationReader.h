#ifndef QUORVANE_NOTIFIER_NOTIFICATIONREADER_H_
#define QUORVANE_NOTIFIER_NOTIFICATIONREADER_H_

#include <cups/ipp.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "CupsHandles.h"

namespace quorvane::notifier {

// Reads event notifications from a descriptor as ippReadFile does, through a buffer: the IPP
// reader asks for a notification a few bytes at a time, so reading the descriptor directly
// costs a system call per field. Whatever was read ahead stays in the buffer for the next
// notification; nothing else may read the descriptor.
class NotificationReader {
 public:
  explicit NotificationReader(int fd);
  NotificationReader(const NotificationReader&) = delete;
  NotificationReader& operator=(const NotificationReader&) = delete;

  // One step of reading `message`, with ippReadFile's states: call again while the state is
  // above IPP_STATE_IDLE and below IPP_STATE_DATA. End of input or a read error gives
  // IPP_STATE_ERROR. When `raw` is given, the bytes consumed are appended to it.
  ipp_state_t read(ipp_t* message, std::string* raw = nullptr);

  // A whole notification, taken as bytes without building it, when one is buffered (or comes
  // with one read that need not wait) and is plainly well formed (see IppFraming.h): its bytes
  // replace `raw`, and true. Otherwise false, with nothing consumed: read() takes it then. For
  // a caller that only keeps the bytes, as read() with `raw` would give them.
  bool takePlain(std::string& raw);

  // Bytes read from the descriptor and not used yet: more of what arrived together.
  bool buffered() const { return _next < _filled; }

  // Once set, a read that would wait for input past `deadline` fails instead, as at the end
  // of input.
  void stopWaitingAt(std::chrono::steady_clock::time_point deadline) {
    _deadline = deadline;
    _noWait = true;
  }

 private:
  static ssize_t fill(void* context, ipp_uchar_t* buffer, size_t bytes);
  // Moves what is left to the front and reads what is there to read, without waiting; false
  // when nothing came.
  bool readMoreNow();

  int _fd;
  std::vector<ipp_uchar_t> _buffer;
  size_t _next = 0;
  size_t _filled = 0;
  std::string* _raw = nullptr;
  bool _noWait = false;
  std::chrono::steady_clock::time_point _deadline;
};

// The IPP message that `bytes` hold, all of them, or null when they are not one: a notification
// from the journal, or an answer of the scheduler read whole.
IppMessage parseIppMessage(std::string_view bytes);

// A few words that name the event of a notification for a log line, such as
// "job-completed, job 42 on office"; its cursor is moved.
std::string summarizeNotification(ipp_t* message);
// The same for the bytes of one; "an unreadable notification" when they are none.
std::string summarizeNotificationBytes(std::string_view bytes);

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_NOTIFICATIONREADER_H_
