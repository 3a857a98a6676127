/*
 * Turns the text of quorvane.conf into checked settings or into one problem that names its place.
 * readNotifierConfig gathers the bytes up to a bound and hands them to parseNotifierConfig, which
 * cuts them into lines, strips comments and blanks, and sends each value through the check for its
 * kind. Settings build up in a local copy that reaches the result only after the last line has
 * passed, so a failure anywhere leaves the caller with the defaults.
 */
#include "NotifierConfig.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvane::notifier {

namespace {

// A configuration of a few lines; anything far larger is not one.
constexpr size_t kMaxFileSize = size_t{64} * 1024;
// One day, small enough that parseSeconds narrows to int without loss. The bad-value messages
// spell the range out as 1 to 86400, so the two must change together.
constexpr int kMaxSeconds = 24 * 60 * 60;
constexpr uint64_t kMinSpoolLimit = uint64_t{64} << 10;
constexpr uint64_t kMaxSpoolLimit = uint64_t{1} << 40;

// No '\n' here, since lines are already split on it; '\r' is here so that lines ending in CRLF
// read the same.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and holds only as long as that text does.
std::string_view trim(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

bool sameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Digits only, no sign, no overflow past `max`.
bool parseCount(std::string_view text, uint64_t max, uint64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so value is at most max before the next multiplication; with the
    // largest max used here, 2^40, ten times that plus nine stays far below 2^64 and cannot wrap.
    if (value > max) return false;
  }
  return true;
}

bool parseSeconds(std::string_view text, int& seconds) {
  uint64_t value = 0;
  // parseCount takes "0", so zero is refused here.
  if (!parseCount(text, kMaxSeconds, value) || value == 0) return false;
  seconds = static_cast<int>(value);
  return true;
}

// A byte count with an optional k, m or g (powers of 1024), as the scheduler's own size
// directives take it.
bool parseSize(std::string_view text, uint64_t& bytes) {
  unsigned shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      default:
        break;
    }
    // A lone "k" leaves nothing, which parseCount then refuses.
    if (shift) text.remove_suffix(1);
  }
  uint64_t value = 0;
  // The bound is shifted down so that shifting the value up cannot overflow: for "2048g" it is
  // 2^40 >> 30 = 1024, and 2048 fails, while "1024g" just passes.
  if (!parseCount(text, kMaxSpoolLimit >> shift, value)) return false;
  bytes = value << shift;
  // The lower bound applies to the scaled size: "1k" is 1024 bytes and fails, "64k" is exactly the
  // least allowed.
  return bytes >= kMinSpoolLimit;
}

}  // namespace

std::string ConfigProblem::describe() const {
  if (line > 0) return path + " line " + std::to_string(line) + ": " + message;
  return path + ": " + message;
}

std::string notifierConfigPath() {
  const char* root = std::getenv("CUPS_SERVERROOT");
  std::string dir = root && *root ? root : "/etc/cups";
  return dir + "/quorvane.conf";
}

ConfigReading parseNotifierConfig(std::string_view text, const std::string& path) {
  ConfigReading reading;
  reading.found = true;
  QueueSettings settings;
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline gives npos: substr has then taken all the rest, and emptying
    // the text ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    // As in the scheduler's files, a '#' begins a comment wherever it stands.
    if (const size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    line = trim(line);
    // Skipped only after being counted, so that the line number in a problem matches what an
    // editor shows.
    if (line.empty()) continue;

    size_t split = 0;
    while (split < line.size() && !isBlank(line[split])) ++split;
    const std::string_view directive = line.substr(0, split);
    // All that follows the directive is the value, inner blanks included: "SpoolDir /t extra"
    // names the directory "/t extra".
    const std::string_view value = trim(line.substr(split));

    // reading.settings has not been touched at this point, so what is returned carries the
    // defaults, whatever earlier lines set.
    auto fail = [&](std::string message) {
      reading.problem = ConfigProblem{path, lineNumber, std::move(message)};
      return reading;
    };
    auto badValue = [&](const char* expected) {
      return fail("bad value \"" + std::string(value) + "\" for " + std::string(directive) + " (" +
                  expected + ")");
    };
    // A path with a NUL inside would be cut short wherever it is passed on as a C string. The
    // comment is already gone by now, so a NUL there does no harm.
    if (line.find('\0') != std::string_view::npos) return fail("NUL byte in the line");

    if (sameWord(directive, "SpoolDir")) {
      if (value.empty() || value.front() != '/') return badValue("an absolute directory");
      settings.spoolDir = value;
    } else if (sameWord(directive, "RetryInterval")) {
      if (!parseSeconds(value, settings.retryInterval))
        return badValue("whole seconds, 1 to 86400");
    } else if (sameWord(directive, "CallTimeout")) {
      if (!parseSeconds(value, settings.callTimeout)) return badValue("whole seconds, 1 to 86400");
    } else if (sameWord(directive, "SpoolLimit")) {
      if (!parseSize(value, settings.spoolLimit)) {
        return badValue("a size from 64k to 1024g, such as 256m");
      }
    } else if (sameWord(directive, "TLSCAFile")) {
      if (value.empty() || value.front() != '/') return badValue("an absolute file name");
      settings.tls.caFile = value;
    } else if (sameWord(directive, "TLSPin")) {
      if (!XmlRpc::parseTlsPins(std::string(value), settings.tls.pins)) {
        return badValue("sha256// and the base64 of a 32-byte digest, several joined by ';'");
      }
    } else {
      return fail("unknown directive \"" + std::string(directive) + "\"");
    }
  }
  reading.settings = settings;
  return reading;
}

ConfigReading readNotifierConfig(const std::string& path) {
  ConfigReading reading;
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Only ENOENT counts as missing; a refused permission, say, is a problem, so that an existing
    // file is not silently ignored.
    if (errno == ENOENT) return reading;
    reading.found = true;
    reading.problem =
        ConfigProblem{path, 0, std::string("cannot be read: ") + std::strerror(errno)};
    return reading;
  }
  std::string text;
  char buffer[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    // Stops a huge or endless file: at most 64 KiB plus one buffer is ever held, and the check
    // below refuses it. Exactly 64 KiB still passes.
    if (text.size() > kMaxFileSize) break;
  }
  ::close(fd);
  reading.found = true;
  // Comes before parsing, so that the first part of a file whose read failed midway is never taken
  // for the whole.
  if (error != 0) {
    reading.problem =
        ConfigProblem{path, 0, std::string("cannot be read: ") + std::strerror(error)};
    return reading;
  }
  if (text.size() > kMaxFileSize) {
    reading.problem = ConfigProblem{path, 0, "larger than 64 KiB: not a configuration file"};
    return reading;
  }
  return parseNotifierConfig(text, path);
}

}  // namespace quorvane::notifier
