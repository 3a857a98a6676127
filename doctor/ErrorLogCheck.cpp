#include "ErrorLogCheck.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace quorvane::doctor {

namespace {

constexpr const char* kErrorsCheck = "Notifier errors, 24 h";
constexpr const char* kDroppedCheck = "Dropped events, 24 h";
constexpr const char* kExitsCheck = "Notifier crashes, 24 h";
constexpr int64_t kDay = 86400;

bool digits(std::string_view text, size_t at, size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool contains(std::string_view line, std::string_view part) {
  return line.find(part) != std::string_view::npos;
}

}  // namespace

std::optional<int64_t> logLineTime(std::string_view line) {
  // "X [DD/Mon/YYYY:HH:MM:SS[.uuuuuu] +ZZZZ] ..."
  const size_t open = line.find('[');
  if (open == std::string_view::npos || open > 2) return std::nullopt;
  const std::string_view stamp = line.substr(open + 1);
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm = {};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (stamp.substr(3, 3) == kMonths[i]) month = i;
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (month < 0 || !digits(stamp, 0, 2, day) || stamp[2] != '/' || stamp[6] != '/' ||
      !digits(stamp, 7, 4, year) || stamp[11] != ':' || !digits(stamp, 12, 2, hour) ||
      stamp[14] != ':' || !digits(stamp, 15, 2, minute) || stamp[17] != ':' ||
      !digits(stamp, 18, 2, second)) {
    return std::nullopt;
  }
  size_t at = 20;
  if (at < stamp.size() && stamp[at] == '.') {
    ++at;
    while (at < stamp.size() && stamp[at] >= '0' && stamp[at] <= '9') ++at;
  }
  int offset = 0;
  if (at + 6 > stamp.size() || stamp[at] != ' ' || (stamp[at + 1] != '+' && stamp[at + 1] != '-') ||
      !digits(stamp, at + 2, 4, offset)) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  tm.tm_mon = month;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const int64_t offsetSeconds =
      (int64_t{offset / 100} * 3600 + int64_t{offset % 100} * 60) * (stamp[at + 1] == '-' ? -1 : 1);
  return static_cast<int64_t>(timegm(&tm)) - offsetSeconds;
}

ErrorLogCounts countErrorLog(std::string_view text, int64_t now) {
  ErrorLogCounts counts;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::optional<int64_t> when = logLineTime(line);
    if (!when || *when < now - kDay || *when > now + kDay) continue;
    if (line[0] == 'E' && contains(line, "] [Notifier] quorvane: ")) {
      ++counts.notifierErrors;
      counts.lastNotifierError = std::string(line);
    }
    if (contains(line, "Unable to send event")) ++counts.droppedEvents;
    // The scheduler names its child by the program's path when it reports how it ended.
    if (contains(line, "/notifier/quorvane) crashed on signal") ||
        contains(line, "/notifier/quorvane) stopped with status")) {
      ++counts.notifierExits;
    }
  }
  return counts;
}

CheckResults checkErrorLog(const HostSetup& setup, int64_t now) {
  const std::string& path = setup.errorLog;
  if (path.empty() || path[0] != '/') {
    return {{Verdict::Ok, "Error log",
             "ErrorLog is " + (path.empty() ? std::string("empty") : path) +
                 ", not a file: not read (journalctl -u cups shows it)",
             ""}};
  }
  std::ifstream in(path);
  if (!in) {
    const int error = errno;
    return {
        {Verdict::Ok, "Error log", path + ": " + std::strerror(error) + ": nothing to read", ""}};
  }
  std::ostringstream text;
  text << in.rdbuf();
  const ErrorLogCounts counts = countErrorLog(text.str(), now);

  CheckResults results;
  if (counts.notifierErrors == 0) {
    results.push_back({Verdict::Ok, kErrorsCheck, "none in " + path, ""});
  } else {
    results.push_back({Verdict::Warn, kErrorsCheck,
                       std::to_string(counts.notifierErrors) + " in " + path +
                           ", the last: " + counts.lastNotifierError,
                       "the last line says why; mend that (often Server reachable), then "
                       "watch: tail -f " +
                           path + " | grep quorvane"});
  }
  if (counts.droppedEvents == 0) {
    results.push_back({Verdict::Ok, kDroppedCheck, "none", ""});
  } else {
    results.push_back({Verdict::Fail, kDroppedCheck,
                       std::to_string(counts.droppedEvents) +
                           " \"Unable to send event\" lines: the scheduler dropped events the "
                           "notifier did not take in time",
                       "give the notifier a queue (SpoolDir in " + setup.notifierConfig +
                           ", see quorvane-notifier(8)) and check Server reachable"});
  }
  if (counts.notifierExits == 0) {
    results.push_back({Verdict::Ok, kExitsCheck, "none", ""});
  } else {
    results.push_back({Verdict::Warn, kExitsCheck,
                       std::to_string(counts.notifierExits) +
                           " times the notifier crashed or stopped with an error; the scheduler "
                           "starts it again at the next event",
                       "grep -B5 'notifier/quorvane) \\(crashed\\|stopped\\)' " + path +
                           " shows what came before"});
  }
  return results;
}

}  // namespace quorvane::doctor
