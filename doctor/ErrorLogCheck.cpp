/*
 * Builds the doctor's three findings on the scheduler's error log: notifier errors, dropped events
 * and notifier exits. checkErrorLog has readLinesBackwards hand the lines, newest first, to
 * ErrorLogCounter::take, which sorts them into ErrorLogCounts until one is more than a day old.
 * That order carries the logic: the first line of a kind is the newest, and a "went away" line is
 * met before the end that explains it. Such lines wait in the counter until that end turns up or
 * counts() settles them. The horizon splits live problems from those already over, which are told
 * but raise no warning.
 */
#include "ErrorLogCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "Fixes.h"
#include "Report.h"

namespace quorvane::doctor {

namespace {

constexpr const char* kErrorsCheck = "log.errors";
constexpr const char* kDroppedCheck = "log.dropped";
constexpr const char* kExitsCheck = "log.crashes";
// The window take() accepts, in seconds, on either side of `now`.
constexpr int64_t kDay = 86400;

// Reads exactly `count` decimal digits from `at`; signs and blanks fail. On failure `value` may
// hold a part of the number, so callers use it only after true.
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

// Turns the local time of the stamp into UTC by subtracting its zone offset. Fields are taken from
// fixed columns counted from just after the bracket: day at 0, month at 3, year at 7, hour at 12,
// minute at 15, second at 18.
std::optional<int64_t> logLineTime(std::string_view line) {
  // "X [DD/Mon/YYYY:HH:MM:SS[.uuuuuu] +ZZZZ] ..."
  const size_t open = line.find('[');
  // The bracket may stand at index 2 at most, room for the level letter and a space. A bracket
  // further on belongs to the message, not to a stamp.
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
  // Column 20 follows the seconds. A fraction of whatever length is stepped over and dropped, so
  // times are whole seconds and lines of one second compare equal.
  size_t at = 20;
  if (at < stamp.size() && stamp[at] == '.') {
    ++at;
    while (at < stamp.size() && stamp[at] >= '0' && stamp[at] <= '9') ++at;
  }
  int offset = 0;
  // Six characters must remain: a space, the sign and four digits. A stamp without a zone is
  // rejected, as its UTC time would be unknown.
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
  // The four digits were read as one number, HHMM. "+0100" gives 100, so 1 * 3600 + 0 * 60 = 3600;
  // "-0330" gives 330, so 3 * 3600 + 30 * 60 = 12600, negated.
  const int64_t offsetSeconds =
      (int64_t{offset / 100} * 3600 + int64_t{offset % 100} * 60) * (stamp[at + 1] == '-' ? -1 : 1);
  // timegm reads the fields as UTC whatever the host's time zone; mktime would apply the local
  // zone on top of the stamp's own. 10:11:12 +0100 becomes 09:11:12 UTC.
  return static_cast<int64_t>(timegm(&tm)) - offsetSeconds;
}

// The view given to `each` points into `block` or `partial`, both reused afterwards, so the
// callback must copy what it wants to keep.
LogRead readLinesBackwards(const std::string& path,
                           const std::function<bool(std::string_view)>& each, std::string& error,
                           const Deadline& deadline) {
  constexpr size_t kBlock = size_t{64} << 10;
  constexpr size_t kLongestLine = size_t{64} << 10;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::strerror(errno);
    return LogRead::Failed;
  }
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    error = std::strerror(errno);
    close(fd);
    return LogRead::Failed;
  }
  // The size is taken once, so lines the scheduler appends during the reading are not seen. A file
  // of 150000 bytes is read from offset 84464, then 18928, then 0, the last block being 18928
  // bytes.
  off_t at = st.st_size;
  std::vector<char> block(kBlock);
  // The start of the newest line not yet whole, as read so far (its first bytes are still to
  // come), cut to kLongestLine.
  std::string partial;
  bool cut = false;
  bool go = true;
  bool ok = true;
  bool late = false;
  while (go && at > 0) {
    if (deadline.passed()) {
      late = true;
      break;
    }
    const size_t want = static_cast<size_t>(std::min<off_t>(at, kBlock));
    at -= static_cast<off_t>(want);
    size_t got = 0;
    while (got < want) {
      // pread may return less than asked, so the loop goes on from `got` until the block is full.
      // A return of 0 before that means the file is now shorter than fstat said, as after a
      // truncation, and the reading fails.
      const ssize_t n = pread(fd, block.data() + got, want - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? std::strerror(errno) : "the file shrank while it was read";
        ok = false;
        break;
      }
      got += static_cast<size_t>(n);
    }
    if (!ok) break;
    size_t end = want;
    // Scans the block from its last byte down. `end` is the index of the newline found before, or
    // the block's size at first, so each newline closes the line lying between it and `end`.
    for (size_t i = want; go && i-- > 0;) {
      if (block[i] != '\n') continue;
      // block[i + 1, end) is the start of the line `partial` ends.
      std::string_view line;
      // With nothing carried over, the line lies whole in this block and is passed on without a
      // copy.
      if (partial.empty() && !cut) {
        line = std::string_view(block.data() + i + 1, end - i - 1);
      } else {
        partial.insert(0, block.data() + i + 1, end - i - 1);
        // Resizing drops the tail and keeps the front, where the stamp and the level letter are.
        // Without them take() could not date or sort the line.
        if (partial.size() > kLongestLine) partial.resize(kLongestLine);
        line = partial;
      }
      // Empty lines are dropped here, among them the one that seems to follow the newline at the
      // very end of the file.
      if (!line.empty() || !partial.empty()) go = each(line);
      partial.clear();
      cut = false;
      end = i;
    }
    if (!go) break;
    // What is left before the block's first newline is the end, or a middle piece, of a line begun
    // in an older block, so it goes in front of what is already held. Without a newline in the
    // block that is the whole block. Trimming each time keeps `partial` from growing with an
    // endless line.
    partial.insert(0, block.data(), end);
    if (partial.size() > kLongestLine) {
      partial.resize(kLongestLine);
      cut = true;
    }
  }
  // The file's first line has no newline before it, so the loop never hands it over. After a stop,
  // an error or the deadline it must not be given: `partial` may then be only a fragment, or
  // `each` has already declined more.
  if (ok && go && !late && (!partial.empty() || cut)) each(partial);
  close(fd);
  // A stop asked for by `each` counts as Done, the same as reaching the file's start.
  return !ok ? LogRead::Failed : late ? LogRead::OutOfTime : LogRead::Done;
}

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// HOST:PORT as serverName writes it: an IPv6 address the notifier left without its brackets
// (a scoped one) gets them.
std::string bracketed(std::string_view server) {
  const size_t port = server.rfind(':');
  // One colon, or none, means there is no bare IPv6 address to wrap. "fe80::1%eth0:8080" has more,
  // so the last one is taken as the port's and the result is "[fe80::1%eth0]:8080".
  if (server.empty() || server[0] == '[' || server.find(':') == port) return std::string(server);
  return "[" + std::string(server.substr(0, port)) + "]" + std::string(server.substr(port));
}

// The server a line of the notifier names, as HOST:PORT; empty when it names none.
std::string serverOf(std::string_view message) {
  constexpr std::string_view kCall = "call to ";
  if (message.rfind(kCall, 0) == 0) {
    const size_t failed = message.find(" failed", kCall.size());
    if (failed != std::string_view::npos) {
      return bracketed(message.substr(kCall.size(), failed - kCall.size()));
    }
  }
  // "HOST:PORT: server unreachable, ..." and the like.
  const size_t colon = message.find(": ");
  if (colon == std::string_view::npos) return "";
  const std::string_view head = message.substr(0, colon);
  // Only a head ending in a colon and digits counts as a server, so a message such as "warning:
  // text" yields none. In "print1:8080: server unreachable" the head is "print1:8080".
  const size_t port = head.rfind(':');
  if (port == std::string_view::npos || port + 1 == head.size()) return "";
  for (size_t i = port + 1; i < head.size(); ++i) {
    if (head[i] < '0' || head[i] > '9') return "";
  }
  return bracketed(head);
}

// Whether the reason of a failed call is that the server failed the notifier's TLS checks (or
// the checks could not be set up), as XmlRpcTlsSession::failure() words it: then the call was
// never sent, and the server refused nothing.
bool isTlsFailure(std::string_view reason) {
  // These must match the beginnings of the reasons as they are logged. A reason worded otherwise
  // falls through to refusedBy and is counted as a refusal by the server.
  static constexpr std::string_view kPrefixes[] = {"TLS handshake failed",
                                                   "no TLS handshake within",
                                                   "certificate ",
                                                   "pin mismatch: ",
                                                   "the server showed no certificate",
                                                   "the server's certificate ",
                                                   "TLSCAFile ",
                                                   "cannot allocate TLS credentials",
                                                   "cannot start a TLS session",
                                                   "cannot set up a TLS session"};
  return std::any_of(std::begin(kPrefixes), std::end(kPrefixes),
                     [&](std::string_view prefix) { return reason.rfind(prefix, 0) == 0; });
}

// A call the server itself turned down: neither no connection, nor a call that got no answer
// (a hung server refuses nothing), nor a server the TLS checks failed.
bool refusedBy(const std::optional<std::string_view>& reason) {
  // Whatever reason is not excluded here counts as a refusal, so a new wording for a connection
  // that failed has to be added to this list. A line that is no failed call has no reason and is
  // not refused.
  return reason && *reason != "no connection" && *reason != "no answer" &&
         *reason != "connection closed without an answer" && !isTlsFailure(*reason);
}

// The reason of "call to HOST:PORT failed: REASON", when the line is one.
std::optional<std::string_view> failedReason(std::string_view message) {
  const size_t failed = message.find(" failed: ");
  if (message.rfind("call to ", 0) != 0 || failed == std::string_view::npos) return std::nullopt;
  // 9 is the length of " failed: ", so the reason starts right after it.
  return message.substr(failed + 9);
}

}  // namespace

std::string LogHorizon::Mark::what() const {
  // Names the later of the two times, the accepted call on a tie. The counter asks for this only
  // once a line was found older than the mark, so at least one of the times is set.
  if (started > accepted) return "the start of the notifier now running at " + localTime(started);
  return "the last accepted call at " + localTime(accepted);
}

// Host names are compared without regard to case, so both the subscribed names and the horizon's
// keys are lowered once here. Lookups must lower their key too; the keys of _counts.servers keep
// the notifier's spelling.
ErrorLogCounter::ErrorLogCounter(int64_t now, std::vector<std::string> subscribed,
                                 const LogHorizon& horizon)
    : _now(now), _subscribed(std::move(subscribed)) {
  for (std::string& name : _subscribed) name = lowerCase(name);
  _horizon.all = horizon.all;
  for (const auto& [server, mark] : horizon.servers) _horizon.servers[lowerCase(server)] = mark;
}

// Files one end of the notifier as history or as a live exit. With a start at 1000 and no accepted
// call, an end at 1001 is still history and one at 1002 counts. Callers must pass ends newest
// first, since only the first one fills lastExit.
void ErrorLogCounter::countExit(int64_t when, std::string_view line) {
  if (_horizon.all.coversEnd(when)) {
    if (_counts.olderExits++ == 0) _counts.olderExitsBefore = _horizon.all.what();
    return;
  }
  ++_counts.notifierExits;
  if (_counts.lastExit.empty()) _counts.lastExit = std::string(line);
}

ErrorLogCounts ErrorLogCounter::counts() const {
  // With no older end of the notifier read, nothing says the scheduler's "went away" followed a
  // stop rather than a crash.
  ErrorLogCounter settled = *this;
  // The pending lines are settled on a copy, so the counter itself is unchanged: counts() can be
  // called again, and take() can go on with older lines that may still explain them.
  std::vector<std::pair<int64_t, std::string>> gone;
  gone.swap(settled._goneAway);
  for (const auto& [when, line] : gone) settled.countExit(when, line);
  return settled._counts;
}

// Sorts one line into the counts. False means only that the day is over; lines that are skipped
// return true so that the reading goes on.
bool ErrorLogCounter::take(std::string_view line) {
  const std::optional<int64_t> when = logLineTime(line);
  // A line without a stamp cannot be placed in the day, so it is passed over rather than ending
  // the reading.
  if (!when) return true;
  if (*when < _now - kDay) return false;
  // A stamp more than a day ahead of `now` is not believed, but older lines behind it may still be
  // good.
  if (*when > _now + kDay) return true;
  // Overwritten by each accepted line, so it ends as the time of the last one taken. It stays 0
  // when none fell within the window, which checkErrorLog relies on.
  _counts.readBackTo = *when;
  // The notifier names itself after the program the scheduler ran: quorvane, or quorvanes for a
  // quorvanes:// subscription.
  constexpr std::string_view kNotifier = "] [Notifier] quorvane";
  size_t own = line.find(kNotifier);
  size_t prefix = kNotifier.size();
  // The name must be followed at once by ": " or "s: ". A longer name that merely begins the same
  // way is not taken as the notifier's own line.
  if (own != std::string_view::npos && line.substr(own + prefix, 2) == ": ") {
    prefix += 2;
  } else if (own != std::string_view::npos && line.substr(own + prefix, 3) == "s: ") {
    prefix += 3;
  } else {
    own = std::string_view::npos;
  }
  if (own != std::string_view::npos) {
    const std::string_view message = line.substr(own + prefix);
    const std::string server = serverOf(message);
    const bool refused = refusedBy(failedReason(message));
    // Lines of all levels are recorded here, and the first one seen for a server is its newest.
    // Older lines leave `line`, `refused` and `when` alone but still add to `refusals`, so a
    // server can show refusals while its newest line is no refusal.
    if (!server.empty() && _counts.servers.find(server) == _counts.servers.end()) {
      _counts.servers[server] = {std::string(line), refused, 0, *when};
    }
    if (!server.empty() && refused) ++_counts.servers[server].refusals;
    if (contains(message, "forwarding without the delivery queue") && !_counts.lastWithoutQueue) {
      _counts.lastWithoutQueue = when;
      _counts.lastWithoutQueueLine = std::string(line);
    }
    if (line[0] == 'E') {
      // An error that names no server is never `gone`: it cannot be tied to a subscription and is
      // judged by the horizon's common mark.
      const bool gone = !server.empty() && std::find(_subscribed.begin(), _subscribed.end(),
                                                     lowerCase(server)) == _subscribed.end();
      const auto marked =
          server.empty() ? _horizon.servers.end() : _horizon.servers.find(lowerCase(server));
      const LogHorizon::Mark& mark =
          marked == _horizon.servers.end() ? _horizon.all : marked->second;
      // The subscription is asked before the horizon, so an old error about a server no longer
      // subscribed adds to unsubscribedErrors and not to olderErrors.
      if (gone) {
        ++_counts.unsubscribedErrors;
      } else if (mark.covers(*when)) {
        if (_counts.olderErrors++ == 0) _counts.olderErrorsBefore = mark.what();
      } else {
        if (_counts.notifierErrors == 0) _counts.lastNotifierError = std::string(line);
        ++_counts.notifierErrors;
      }
    }
    return true;
  }
  // The scheduler's own lines: about a subscription, they name its recipient in parentheses;
  // about the program, its path.
  const bool ours = contains(line, "(quorvane:") || contains(line, "(quorvanes:");
  // The path of the quorvanes program begins with the same text, so this one test finds both
  // names.
  const bool program = contains(line, "/notifier/quorvane");
  if (ours && contains(line, "Unable to send event for subscription")) ++_counts.droppedEvents;
  // The scheduler tells of a notifier that ended only when the next event finds its pipe
  // closed: "went away" then follows an end the line before tells of, or a quiet one.
  if (ours && contains(line, "went away, retrying")) {
    // Parked, not counted: the line telling how the notifier ended is older and has not been read
    // yet.
    _goneAway.emplace_back(*when, std::string(line));
    return true;
  }
  // At LogLevel debug the scheduler calls an end by SIGTERM or SIGKILL "terminated normally";
  // only the first is the stop the doctor's fixes make.
  const bool byTerm = program && (contains(line, ") crashed on signal 15.") ||
                                  contains(line, ") was terminated normally with signal 15."));
  const bool quiet = program && contains(line, ") exited with no errors");
  // The texts of a SIGTERM end also contain these general ones, so byTerm has to be ruled out or a
  // deliberate stop would count as a crash.
  const bool ended =
      program && !byTerm &&
      (contains(line, ") crashed on signal") || contains(line, ") stopped with status") ||
       contains(line, ") was terminated normally with signal"));
  if (byTerm || quiet) {
    // As the doctor's own fixes stop a notifier: neither it nor what followed is a crash.
    if (byTerm) ++_counts.stopsByTerm;
    // "went away" at 10:05 with "crashed on signal 15." at 10:00 adds one to stopsByTerm and no
    // exit. Had the older line said signal 11, both lines would count, giving two exits.
    _goneAway.clear();
  } else if (ended) {
    // The parked lines are newer than this end, so they are counted first; lastExit then gets the
    // newest of them.
    for (const auto& [goneAt, goneLine] : _goneAway) countExit(goneAt, goneLine);
    _goneAway.clear();
    countExit(*when, line);
  }
  if (program && contains(line, "insecure permissions")) {
    // A refusal to run the program follows the same horizon as the ends and shares their count of
    // older lines.
    if (_horizon.all.coversEnd(*when)) {
      if (_counts.olderExits++ == 0) _counts.olderExitsBefore = _horizon.all.what();
    } else {
      ++_counts.untrusted;
      if (_counts.lastExit.empty() && _goneAway.empty()) _counts.lastExit = std::string(line);
    }
  }
  return true;
}

// Walks the text from its end with the same counter as the file reading, but without a deadline or
// a limit on line length. It stops at the first line take() finds too old.
ErrorLogCounts countErrorLog(std::string_view text, int64_t now,
                             const std::vector<std::string>& subscribed,
                             const LogHorizon& horizon) {
  ErrorLogCounter counter(now, subscribed, horizon);
  size_t end = text.size();
  while (end > 0) {
    if (text[end - 1] == '\n') --end;
    const size_t start = text.rfind('\n', end == 0 ? 0 : end - 1);
    const size_t from = start == std::string_view::npos ? 0 : start + 1;
    if (!counter.take(text.substr(from, end - from))) break;
    if (start == std::string_view::npos) break;
    end = start + 1;
  }
  return counter.counts();
}

CheckResults checkErrorLog(const HostSetup& setup, int64_t now,
                           const std::vector<std::string>& subscribed, const Deadline& deadline,
                           std::optional<ErrorLogCounts>& counts, const LogHorizon& horizon) {
  const std::string& path = setup.errorLog;
  const std::vector<std::string> ids = {kErrorsCheck, kDroppedCheck, kExitsCheck};
  // Gives the three checks one common result for when the log was not read at all. `counts` is
  // then left as the caller passed it.
  const auto all = [&](Verdict verdict, const std::string& found,
                       const std::vector<std::string>& notes) {
    CheckResults results;
    for (const std::string& id : ids) results.push_back({verdict, id, found, "", notes, ""});
    return results;
  };
  if (path.empty() || path[0] != '/') {
    return all(
        Verdict::Skip,
        "ErrorLog is " + (path.empty() ? std::string("empty") : path) + ", not a file: not read",
        {"journalctl -u cups shows what the scheduler logged"});
  }
  ErrorLogCounter counter(now, subscribed, horizon);
  std::string error;
  const auto take = [&](std::string_view line) { return counter.take(line); };
  const LogRead end = readLinesBackwards(path, take, error, deadline);
  if (end == LogRead::Failed) {
    // readLinesBackwards reports only the error's text, so lack of permission is recognised by
    // comparing it with the text for EACCES.
    const bool closed = error == std::strerror(EACCES);
    return all(Verdict::Skip, path + ": " + error + ": not read",
               {closed ? "run quorvane-doctor as root"
                       : "ErrorLog in " + setup.cupsFilesConf +
                             " names the file the scheduler "
                             "writes; check that it is this one"});
  }
  counts = counter.counts();
  // The counter cannot know why the lines stopped coming, so this is set from the reading's
  // outcome. Done covers both a day fully read and a log that is shorter than a day.
  counts->readWhole = end == LogRead::Done;
  const ErrorLogCounts& read = *counts;

  CheckResults results;
  const std::string elsewhere =
      read.unsubscribedErrors == 0
          ? std::string()
          : "; " + std::to_string(read.unsubscribedErrors) +
                " more about servers no subscription names now, not counted";
  // What came before the cause was mended is history: told, never a warning.
  std::vector<std::string> olderErrors;
  if (read.olderErrors > 0) {
    olderErrors.push_back(std::to_string(read.olderErrors) + " older, before " +
                          read.olderErrorsBefore);
  }
  // An ok result shows no notes: what is history goes into its finding.
  const auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    // Each part brings its own "; ", so the text can be appended to a finding directly, and an
    // empty list adds nothing.
    for (const std::string& part : parts) text += "; " + part;
    return text;
  };
  if (read.notifierErrors == 0) {
    results.push_back({Verdict::Ok,
                       kErrorsCheck,
                       "none in " + path + elsewhere + joined(olderErrors),
                       "",
                       {},
                       ""});
  } else {
    olderErrors.insert(olderErrors.begin(),
                       "the last line says why; mend that (often Server answers)");
    // Here the older errors go into the notes, behind the advice, because a warning does show its
    // notes.
    results.push_back({Verdict::Warn, kErrorsCheck,
                       std::to_string(read.notifierErrors) + " in " + path + elsewhere +
                           ", the last: " + read.lastNotifierError,
                       "", olderErrors, ""});
  }
  if (read.droppedEvents == 0) {
    results.push_back({Verdict::Ok, kDroppedCheck, "none", "", {}, ""});
  } else {
    // The only one of the three checks that fails rather than warns. Neither the horizon nor the
    // list of subscribed servers is applied to these lines, so those of the whole window count.
    results.push_back({Verdict::Fail,
                       kDroppedCheck,
                       std::to_string(read.droppedEvents) +
                           " \"Unable to send event\" lines for quorvane:// subscriptions: the "
                           "scheduler dropped events the notifier did not take in time",
                       "",
                       {"give the notifier a queue (SpoolDir in " + setup.notifierConfig +
                        ", see quorvane-notifier(8)) and check Server answers"},
                       ""});
  }
  std::vector<std::string> olderExits;
  if (read.olderExits > 0) {
    olderExits.push_back(std::to_string(read.olderExits) + " older, before " +
                         read.olderExitsBefore);
  }
  if (read.stopsByTerm > 0) {
    olderExits.push_back(std::to_string(read.stopsByTerm) +
                         " stopped by SIGTERM (as kill -TERM stops it), not counted");
  }
  // Both kinds share one check and lastExit, so it is ok only when neither occurred.
  if (read.notifierExits == 0 && read.untrusted == 0) {
    results.push_back({Verdict::Ok, kExitsCheck, "none" + joined(olderExits), "", {}, ""});
  } else {
    std::string found;
    if (read.notifierExits > 0) {
      found = std::to_string(read.notifierExits) +
              " times the notifier crashed, stopped with an error or went away";
    }
    if (read.untrusted > 0) {
      if (!found.empty()) found += "; ";
      found += std::to_string(read.untrusted) +
               " times the scheduler would not run it (insecure permissions, see Notifier "
               "installed)";
    }
    results.push_back({Verdict::Warn,
                       kExitsCheck,
                       found + "; the last: " + read.lastExit,
                       "",
                       {"the scheduler starts the notifier again at the next event; the lines "
                        "before the last one in " +
                        path + " tell what came before"},
                       ""});
    results.back().notes.insert(results.back().notes.end(), olderExits.begin(), olderExits.end());
  }
  if (!read.readWhole) {
    // What was found in the newest lines stands; that nothing was is no proof for the day.
    const std::string stopped =
        read.readBackTo == 0
            ? std::string("not read: the time bound came first")
            : "read back to " + localTime(read.readBackTo) +
                  " only: the time bound stopped the reading short of the last 24 h";
    for (CheckResult& r : results) {
      // With no line dated within the window nothing could be counted, so the "none" findings
      // built above are replaced outright. Otherwise an ok becomes a skip that keeps its text,
      // while a warning or failure keeps its verdict and gains a note.
      if (read.readBackTo == 0) {
        r.verdict = Verdict::Skip;
        r.found = path;
        r.found.append(": ").append(stopped);
      } else if (r.verdict == Verdict::Ok) {
        r.verdict = Verdict::Skip;
        r.found += "; " + stopped;
      } else {
        r.notes.push_back(stopped);
      }
      r.notes.emplace_back("a longer --timeout reads further");
    }
  }
  return results;
}

}  // namespace quorvane::doctor
