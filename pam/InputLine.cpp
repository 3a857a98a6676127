#include "InputLine.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "PamError.h"

namespace quorvane::pam {

namespace {

// Milliseconds until `deadline`, rounded up so that the last wait does not end early.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

bool allowed(unsigned char byte, LineContent content) {
  if (byte == '\0' || byte == '\r') return false;
  return content == LineContent::kSecret || (byte >= 0x20 && byte != 0x7f);
}

}  // namespace

void readInputLine(char* buffer, int size, int fd, LineContent content,
                   std::chrono::steady_clock::time_point deadline) {
  int length = 0;
  // Whatever stops the line before its LF: the end of input, a read error, the deadline.
  const auto cutShort = [&length] {
    throw PamError(length == 0 ? "No input detected" : "Input limit exceeded");
  };
  for (;;) {
    if (length == size - 1) throw PamError("Input limit exceeded");
    struct pollfd input = {fd, POLLIN, 0};
    const int ready = poll(&input, 1, millisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) cutShort();
    if (ready == 0) {
      // poll may wake a little early; only a deadline really passed ends the wait.
      if (std::chrono::steady_clock::now() < deadline) continue;
      cutShort();
    }
    char byte = '\0';
    const ssize_t got = read(fd, &byte, 1);
    // A descriptor the caller left non-blocking may report data that another reader took.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) cutShort();
    if (byte == '\n') break;
    buffer[length++] = byte;
  }
  if (length > 0 && buffer[length - 1] == '\r') --length;
  buffer[length] = '\0';
  for (int at = 0; at < length; ++at) {
    if (!allowed(static_cast<unsigned char>(buffer[at]), content)) {
      throw PamError("Input limit exceeded");
    }
  }
}

}  // namespace quorvane::pam
