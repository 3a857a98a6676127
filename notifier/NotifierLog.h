#ifndef QUORVANE_NOTIFIER_NOTIFIERLOG_H_
#define QUORVANE_NOTIFIER_NOTIFIERLOG_H_

#include <string>
#include <string_view>

// The scheduler gives all its notifiers one stderr pipe and files each line by its level
// word, so every line leaves this process in a single write(2) and never interleaves with
// another notifier's output.
namespace quorvane::notifier {

// printf into a string of any length.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text with one write(2); only a short or interrupted write sends the rest.
void writeStderr(std::string_view text);

// While one of these lives, the lines this thread writes are gathered and leave together, in
// order, at flush() or at the end, in writes of at most PIPE_BUF bytes cut at line ends (a
// pipe never interleaves such a write with another writer's). For a thread that writes a line
// per event: flush before anything that may block for long.
class HeldStderrLines {
 public:
  HeldStderrLines();
  ~HeldStderrLines();
  HeldStderrLines(const HeldStderrLines&) = delete;
  HeldStderrLines& operator=(const HeldStderrLines&) = delete;
  static void flush();
};

// printf-style; the expanded text goes out in one write. The caller supplies the newline.
void printStderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The text with every control byte written as a C-style escape (a backslash and n, r or t, or
// a backslash, x and two hex digits), so that it cannot break the line it is put in.
std::string oneLine(std::string_view text);

// "LEVEL: programName: " + message + "\n", one line: control bytes in the message are
// escaped as oneLine does. Levels: "INFO", "WARNING", "ERROR", "DEBUG", words the
// scheduler files a notifier's lines by.
void logMessage(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace quorvane::notifier

#endif  // QUORVANE_NOTIFIER_NOTIFIERLOG_H_
