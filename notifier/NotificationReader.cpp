/*
 * Buffers IPP notifications from a descriptor and turns them into ipp_t messages, raw bytes or
 * short log text. Both ways of taking one share the window from _next to _filled in _buffer:
 * read() lets ippReadIO pull bytes through fill(), while takePlain() measures a whole message in
 * the window and copies it out. takePlain() belongs between messages, because it takes the byte at
 * _next for the start of a header.
 */
#include "NotificationReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "IppFraming.h"
#include "NotifierLog.h"

namespace quorvane::notifier {

namespace {

// Larger than any notification, and than what a pipe passes in one read.
constexpr size_t kBufferSize = size_t{64} * 1024;

struct MemorySource {
  std::string_view bytes;
  size_t next = 0;
};

// At the end of the bytes this returns 0, which ippReadIO takes as the end of input.
ssize_t readMemory(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* source = static_cast<MemorySource*>(context);
  const size_t n = std::min(bytes, source->bytes.size() - source->next);
  std::memcpy(buffer, source->bytes.data() + source->next, n);
  source->next += n;
  return static_cast<ssize_t>(n);
}

}  // namespace

NotificationReader::NotificationReader(int fd) : _fd(fd), _buffer(kBufferSize) {}

ipp_state_t NotificationReader::read(ipp_t* message, std::string* raw) {
  // Lent to fill() for this one call, so no pointer to the caller's string outlives it.
  _raw = raw;
  const ipp_state_t state = ippReadIO(this, &NotificationReader::fill, 1, nullptr, message);
  _raw = nullptr;
  return state;
}

bool NotificationReader::takePlain(std::string& raw) {
  const auto pending = [this] {
    return std::string_view(reinterpret_cast<const char*>(_buffer.data() + _next), _filled - _next);
  };
  size_t length = plainIppMessageLength(pending());
  // pending() is asked again because readMoreNow() moves the bytes, which leaves an earlier view
  // stale.
  if (length == 0 && readMoreNow()) length = plainIppMessageLength(pending());
  if (length == 0) return false;
  raw.assign(pending().substr(0, length));
  _next += length;
  return true;
}

bool NotificationReader::readMoreNow() {
  // With _next 100 and _filled 150, the 50 unread bytes move to the front and the room behind them
  // grows by 100. The ranges may overlap, hence memmove.
  if (_next > 0) {
    std::memmove(_buffer.data(), _buffer.data() + _next, _filled - _next);
    _filled -= _next;
    _next = 0;
  }
  if (_filled == _buffer.size()) return false;
  pollfd p = {_fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  const ssize_t n = ::read(_fd, _buffer.data() + _filled, _buffer.size() - _filled);
  if (n <= 0) return false;  // the end, or an error: read() meets it again and tells
  _filled += static_cast<size_t>(n);
  return true;
}

// Hands out exactly what is asked for, reading more as needed; less only at the end of the
// input or on a read error, which the IPP reader then reports as its error state.
ssize_t NotificationReader::fill(void* context, ipp_uchar_t* buffer, size_t bytes) {
  auto* self = static_cast<NotificationReader*>(context);
  size_t done = 0;
  while (done < bytes) {
    // Refilling from offset 0 loses nothing, as the window is empty here.
    if (self->_next == self->_filled) {
      // The read may wait for the scheduler: lines held back must not wait with it.
      HeldStderrLines::flush();
      if (self->_noWait) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of giving up early. Past the deadline
        // the timeout is 0, and input already there is still taken. An interrupted poll works out
        // the rest anew.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            self->_deadline - std::chrono::steady_clock::now());
        pollfd p = {self->_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
      }
      const ssize_t n = ::read(self->_fd, self->_buffer.data(), self->_buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        // Bytes already handed out are reported as a short count; -1 is for a failure before the
        // first.
        if (done == 0 && n < 0) return -1;
        break;
      }
      self->_next = 0;
      self->_filled = static_cast<size_t>(n);
    }
    const size_t n = std::min(bytes - done, self->_filled - self->_next);
    std::memcpy(buffer + done, self->_buffer.data() + self->_next, n);
    if (self->_raw) {
      self->_raw->append(reinterpret_cast<const char*>(self->_buffer.data() + self->_next), n);
    }
    self->_next += n;
    done += n;
  }
  return static_cast<ssize_t>(done);
}

IppMessage parseIppMessage(std::string_view bytes) {
  IppMessage message(ippNew());
  MemorySource source{bytes};
  ipp_state_t state;
  do {
    state = ippReadIO(&source, readMemory, 1, nullptr, message.get());
  } while (state != IPP_STATE_DATA && state > IPP_STATE_IDLE);
  // Trailing bytes count as failure: a 120-byte message followed by 5 more gives null.
  if (state != IPP_STATE_DATA || source.next != bytes.size()) return nullptr;
  return message;
}

std::string summarizeNotificationBytes(std::string_view bytes) {
  IppMessage built = parseIppMessage(bytes);
  return built ? summarizeNotification(built.get()) : std::string("an unreadable notification");
}

std::string summarizeNotification(ipp_t* message) {
  auto text = [&](const char* name) -> std::string {
    // IPP_TAG_ZERO matches a value of any type; one that is not a string yields empty text, like a
    // missing attribute.
    ipp_attribute_t* a = ippFindAttribute(message, name, IPP_TAG_ZERO);
    const char* value = a ? ippGetString(a, 0, nullptr) : nullptr;
    return value ? value : "";
  };
  std::string summary = text("notify-subscribed-event");
  if (summary.empty()) summary = "event without a keyword";
  if (ipp_attribute_t* job = ippFindAttribute(message, "notify-job-id", IPP_TAG_INTEGER)) {
    summary += ", job " + std::to_string(ippGetInteger(job, 0));
  }
  if (const std::string printer = text("printer-name"); !printer.empty()) {
    summary += " on " + printer;
  }
  return summary;
}

}  // namespace quorvane::notifier
