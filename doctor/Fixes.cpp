/*
 * Builds, as text, the shell commands that a fix consists of, and reads from /proc whether a
 * process is stopped and when it started. Nothing here runs a command: the functions return
 * strings, and shellWord quotes the words that come from outside. The commands that ask the
 * scheduler take their URI from the target, while those that signal it use its pid and fall back
 * to a service command when that is not known. Subscribing and cancelling share one installed
 * ipptool file, or write an equivalent request into a pipe.
 */
#include "Fixes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "BuildDefaults.h"

namespace quorvane::doctor {

namespace {

// The events of the installed example file: every one the notifier forwards but job-progress.
constexpr const char* kEvents =
    "job-created,job-completed,job-state-changed,job-stopped,job-config-changed,printer-added,"
    "printer-deleted,printer-modified,printer-state-changed,printer-stopped,printer-restarted,"
    "printer-shutdown,printer-config-changed,printer-finishings-changed,printer-media-changed,"
    "printer-queue-order-changed,server-started,server-restarted,server-audit,server-stopped";

// Follows symbolic links; a failed stat counts as no file, so the callers then take the piped
// form.
bool isFile(const std::string& path) {
  struct stat st = {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An ipptool test file given on standard input, one printf argument per line.
std::string ipptoolInput(const std::vector<std::string>& lines) {
  // The shell's printf repeats its format for each argument, so one %s prints all the lines. Words
  // such as $uri come out of shellWord in single quotes, which leaves them for ipptool to expand.
  std::string out = "printf '%s\\n'";
  for (const std::string& line : lines) out += " " + shellWord(line);
  return out;
}

// The request is left open: the caller adds its own attributes, the STATUS line and the closing
// brace. IPP wants the charset first and the language second.
std::vector<std::string> requestLines(const char* operation) {
  return {"{",
          std::string("OPERATION ") + operation,
          "GROUP operation-attributes-tag",
          "ATTR charset attributes-charset utf-8",
          "ATTR naturalLanguage attributes-natural-language en",
          "ATTR uri printer-uri $uri",
          "ATTR name requesting-user-name $user"};
}

}  // namespace

std::string schedulerUri(const std::string& server, int port) {
  if (!server.empty() && server[0] == '/') {
    std::string uri = "ipp://";
    for (const char c : server) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '~';
      if (plain) {
        uri += c;
      } else {
        // Room for "%C3" and the terminating NUL. The cast stops a negative char from widening to
        // FFFFFFC3.
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
        uri += escaped;
      }
    }
    return uri + "/";
  }
  const bool v6 = server.find(':') != std::string::npos;
  return "ipp://" + (v6 ? "[" + server + "]" : server) + ":" + std::to_string(port) + "/";
}

std::string shellWord(const std::string& word) {
  // An empty word must be quoted too, or it would vanish from the command line.
  const bool plain = !word.empty() && word.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789%+,-./:=@_") == std::string::npos;
  if (plain) return word;
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string canonicalPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

std::string subscribeCommand(const SchedulerTarget& target, const std::string& recipient) {
  const std::string head =
      "ipptool -t -d recipient=" + shellWord(recipient) + " " + shellWord(target.uri) + " ";
  if (isFile(kSubscriptionTest)) return head + shellWord(canonicalPath(kSubscriptionTest));
  std::vector<std::string> lines = requestLines("Create-Printer-Subscriptions");
  // Lease duration 0 asks for a subscription that does not expire.
  lines.insert(lines.end(),
               {"GROUP subscription-attributes-tag", "ATTR uri notify-recipient-uri $recipient",
                std::string("ATTR keyword notify-events ") + kEvents,
                "ATTR integer notify-lease-duration 0", "STATUS successful-ok", "}"});
  return ipptoolInput(lines) + " | " + head + "/dev/stdin";
}

std::string cancelCommand(const SchedulerTarget& target, int subscriptionId) {
  const std::string head =
      "ipptool -t -d cancel=" + std::to_string(subscriptionId) + " " + shellWord(target.uri) + " ";
  if (isFile(kSubscriptionTest)) return head + shellWord(canonicalPath(kSubscriptionTest));
  std::vector<std::string> lines = requestLines("Cancel-Subscription");
  // No GROUP line here: the subscription id belongs to the operation group that is still open.
  lines.insert(lines.end(),
               {"ATTR integer notify-subscription-id $cancel", "STATUS successful-ok", "}"});
  return ipptoolInput(lines) + " | " + head + "/dev/stdin";
}

std::string reloadCommand(const SchedulerTarget& target) {
  // The guard matters because kill reads 0 and -1 as whole sets of processes.
  if (target.pid > 0) return "kill -HUP " + std::to_string(target.pid);
  return "systemctl reload cups";
}

std::string restartCommand(const SchedulerTarget& target, bool systemd) {
  if (systemd) return "systemctl restart cups";
  if (target.pid <= 0) return "/etc/init.d/cups restart";
  const std::string pid = std::to_string(target.pid);
  // A stopped process acts on TERM only after CONT. kill -0 merely probes, 100 times at 0.1 s, so
  // the wait lasts about 10 s at most.
  return "kill -TERM " + pid + "; kill -CONT " + pid + "; for i in $(seq 100); do kill -0 " + pid +
         " 2>/dev/null || break; sleep 0.1; done; cupsd";
}

bool systemdRuns() { return ::access("/run/systemd/system", F_OK) == 0; }

bool processStopped(pid_t pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may hold blanks.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() &&
         (line[close + 2] == 'T' || line[close + 2] == 't');
}

std::optional<int64_t> processStarted(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  const size_t close = line.rfind(')');
  const long ticks = sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || close + 2 >= line.size() || ticks <= 0) return std::nullopt;
  // Fields from the state on: the start time, in clock ticks since boot, is the 20th of them.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  // Each read overwrites the field, so the last one stays.
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  std::ifstream machine("/proc/stat");
  for (std::string row; std::getline(machine, row);) {
    if (row.rfind("btime ", 0) == 0) {
      // With btime 1700000000 and 100 ticks a second, 12345 ticks give 1700000123.
      return std::atoll(row.c_str() + 6) + std::atoll(field.c_str()) / ticks;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::doctor
