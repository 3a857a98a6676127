#ifndef QUORVANE_NOTIFIER_NOTIFIERLOG_H_
#define QUORVANE_NOTIFIER_NOTIFIERLOG_H_

#include <string>
#include <string_view>

// The scheduler gives all its notifiers one stderr pipe and files each line by its level
// word, so every line leaves this process in a single write(2) and never interleaves with
// another notifier's output.
namespace notifier {

// printf into a string of any length.
std::string formatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the text with one write(2); only a short or interrupted write sends the rest.
void writeStderr(std::string_view text);

// printf-style; the expanded text goes out in one write. The caller supplies the newline.
void printStderr(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "LEVEL: programName: " + message + "\n", one line. Levels: "INFO", "ERROR", "DEBUG".
void logMessage(const char* level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace notifier

#endif  // QUORVANE_NOTIFIER_NOTIFIERLOG_H_
