#include "NotifierLog.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "Settings.h"

namespace quorvane::notifier {

namespace {

// Appends the expansion of format to out; no length limit.
void appendFormatted(std::string& out, const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[256];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  size_t start = out.size();
  out.resize(start + static_cast<size_t>(n) + 1);
  vsnprintf(out.data() + start, static_cast<size_t>(n) + 1, format, ap);
  out.resize(start + static_cast<size_t>(n));
}

void writeAll(std::string_view text) {
  // Anything stdio still holds must not overtake this line.
  fflush(stderr);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    done += static_cast<size_t>(n);
  }
}

struct HeldLines {
  bool holding = false;
  std::string text;
};
thread_local HeldLines held;

}  // namespace

HeldStderrLines::HeldStderrLines() { held.holding = true; }

HeldStderrLines::~HeldStderrLines() {
  flush();
  held.holding = false;
}

void HeldStderrLines::flush() {
  if (held.text.empty()) return;
  writeAll(held.text);
  held.text.clear();
}

std::string formatText(const char* format, ...) {
  std::string text;
  va_list ap;
  va_start(ap, format);
  appendFormatted(text, format, ap);
  va_end(ap);
  return text;
}

void writeStderr(std::string_view text) {
  if (!held.holding) {
    writeAll(text);
    return;
  }
  if (held.text.size() + text.size() > PIPE_BUF) HeldStderrLines::flush();
  if (text.size() > PIPE_BUF) {
    writeAll(text);
    return;
  }
  held.text.append(text);
}

void printStderr(const char* format, ...) {
  std::string line;
  va_list ap;
  va_start(ap, format);
  appendFormatted(line, format, ap);
  va_end(ap);
  writeStderr(line);
}

std::string oneLine(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

void logMessage(const char* level, const char* format, ...) {
  std::string message;
  va_list ap;
  va_start(ap, format);
  appendFormatted(message, format, ap);
  va_end(ap);
  std::string line = level;
  line += ": ";
  line += programName;
  line += ": ";
  // The message may quote the server or the recipient URI: a line break in it would end this
  // line early and start one that the scheduler files by whatever word begins it.
  line += oneLine(message);
  line += '\n';
  writeStderr(line);
}

}  // namespace quorvane::notifier
