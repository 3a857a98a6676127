/*
 * Turns a DeliveryStatus into lines of text and back, and moves that text to and from the disk.
 * Writing goes through formatDeliveryStatus into a temporary file that is renamed over the target;
 * reading loads the whole file and hands it to parseDeliveryStatus. The keys are spelled out in
 * both of these functions and must be changed together, since the parser passes over a key it does
 * not know without an error. The functions share no state between calls.
 */
#include "StatusFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace quorvane::notifier {

namespace {

// Works on its own copy. A break left in a value would end its line early, and the parser would
// take the rest for another key. "\r\n" becomes two spaces.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// from_chars skips no leading space and takes no plus sign, and the check against `end` demands
// that the whole text is the number: "12" passes, while "12x", an empty text, a number too large
// for T and "-1" for an unsigned T fail.
template <typename T>
bool parseNumber(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && ptr == end;
}

}  // namespace

std::string statusFilePath(const std::string& journalPath) {
  constexpr std::string_view kSuffix = ".journal";
  std::string path = journalPath;
  // The size is compared first, as the subtraction would wrap around for a path shorter than the
  // suffix. A path with another ending keeps it: "a.journal" gives "a.status", "a.log" gives
  // "a.log.status".
  if (path.size() >= kSuffix.size() &&
      path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0) {
    path.resize(path.size() - kSuffix.size());
  }
  return path + ".status";
}

// The same status gives the same text, which StatusPublisher relies on to tell whether anything
// changed. An unset refusedSinceAccepted is written as 0 and so reads back as 0, not as unset.
std::string formatDeliveryStatus(const DeliveryStatus& s) {
  std::ostringstream out;
  out << "format 1\n"
      << "server " << oneLine(s.server) << "\n"
      << "pid " << s.pid << "\n"
      << "updated " << s.updated << "\n"
      << "accepted " << s.accepted << "\n"
      << "failed " << s.failed << "\n"
      << "retried " << s.retried << "\n"
      << "set_aside " << s.setAside << "\n"
      << "lost " << s.lost << "\n"
      << "last_accepted " << s.lastAccepted << "\n"
      << "last_failure " << s.lastFailure << "\n"
      << "last_failure_reason " << oneLine(s.lastFailureReason) << "\n"
      << "backlog " << s.backlog << "\n"
      << "oldest_waiting " << s.oldestWaiting << "\n"
      << "dead_letters " << s.deadLetters << "\n"
      << "accepted_total " << s.acceptedTotal << "\n"
      << "failed_total " << s.failedTotal << "\n"
      << "set_aside_total " << s.setAsideTotal << "\n"
      << "lost_total " << s.lostTotal << "\n"
      << "refused_since_accepted " << s.refusedSinceAccepted.value_or(0) << "\n"
      << "last_refused " << s.lastRefused << "\n"
      << "last_refused_reason " << oneLine(s.lastRefusedReason) << "\n"
      << "retry_wait " << s.retryWait << "\n"
      << "event_tries " << s.eventTries << "\n";
  return out.str();
}

// Starts from the defaults, so a key that is absent keeps its default, and of a key given twice
// the last one counts.
std::optional<DeliveryStatus> parseDeliveryStatus(const std::string& text) {
  DeliveryStatus s;
  bool formatSeen = false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.find(' ');
    // Only the first space splits the line, so a reason keeps its own spaces. Without a space,
    // npos makes the whole line the key, with an empty value.
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    bool ok = true;
    if (key == "format") {
      formatSeen = value == "1";
      ok = formatSeen;
    } else if (key == "server") {
      s.server = value;
    } else if (key == "last_failure_reason") {
      s.lastFailureReason = value;
    } else if (key == "last_refused_reason") {
      s.lastRefusedReason = value;
    } else if (key == "pid") {
      ok = parseNumber(value, s.pid);
    } else if (key == "updated") {
      ok = parseNumber(value, s.updated);
    } else if (key == "accepted") {
      ok = parseNumber(value, s.accepted);
    } else if (key == "failed") {
      ok = parseNumber(value, s.failed);
    } else if (key == "retried") {
      ok = parseNumber(value, s.retried);
    } else if (key == "set_aside") {
      ok = parseNumber(value, s.setAside);
    } else if (key == "lost") {
      ok = parseNumber(value, s.lost);
    } else if (key == "last_accepted") {
      ok = parseNumber(value, s.lastAccepted);
    } else if (key == "last_failure") {
      ok = parseNumber(value, s.lastFailure);
    } else if (key == "backlog") {
      ok = parseNumber(value, s.backlog);
    } else if (key == "oldest_waiting") {
      ok = parseNumber(value, s.oldestWaiting);
    } else if (key == "dead_letters") {
      ok = parseNumber(value, s.deadLetters);
    } else if (key == "accepted_total") {
      ok = parseNumber(value, s.acceptedTotal);
    } else if (key == "failed_total") {
      ok = parseNumber(value, s.failedTotal);
    } else if (key == "set_aside_total") {
      ok = parseNumber(value, s.setAsideTotal);
    } else if (key == "lost_total") {
      ok = parseNumber(value, s.lostTotal);
    } else if (key == "refused_since_accepted") {
      // Parsed into a local because the field is optional: setting it records that the file had
      // the key, which keeps a written 0 apart from an unknown count.
      uint64_t n = 0;
      ok = parseNumber(value, n);
      s.refusedSinceAccepted = n;
    } else if (key == "last_refused") {
      ok = parseNumber(value, s.lastRefused);
    } else if (key == "retry_wait") {
      ok = parseNumber(value, s.retryWait);
    } else if (key == "event_tries") {
      ok = parseNumber(value, s.eventTries);
    }
    // One bad number or another format refuses the whole text, so no half-filled status gets out.
    if (!ok) return std::nullopt;
  }
  if (!formatSeen) return std::nullopt;
  return s;
}

bool writeDeliveryStatus(const std::string& path, const DeliveryStatus& status) {
  const std::string text = formatDeliveryStatus(status);
  // Beside the target, because a rename replaces a file in one step only within one filesystem.
  // The name is fixed, so writers of the same path must take turns, as StatusPublisher's do under
  // its _writeMutex.
  const std::string temp = path + ".new";
  // O_TRUNC empties a temporary file left by a process that died midway; O_NOFOLLOW makes the open
  // fail when a symbolic link has that name.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so each round goes on from what is done.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 counts as failure too, or the loop could spin without getting on.
    if (n <= 0) {
      // close and unlink may change errno, which the caller reads for its log line.
      const int saved = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      errno = saved;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  // The totals in it go on from one notifier process to the next: synced before the rename, so
  // that a crash of the machine leaves the old file or the new one, whole, never an empty one.
  // The directory is not synced: a crash may bring back the file of a few seconds before.
  if (::fdatasync(fd) != 0) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  // The rename is tried only once close has succeeded; until it takes place, the old file is
  // untouched.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
    return false;
  }
  return true;
}

std::optional<DeliveryStatus> readDeliveryStatus(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto status = parseDeliveryStatus(text.str());
  // `error` is set only on failure; after a success it holds whatever the caller had in it.
  if (!status) error = "not a delivery status file";
  return status;
}

}  // namespace quorvane::notifier
