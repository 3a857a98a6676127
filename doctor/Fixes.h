#ifndef QUORVANE_DOCTOR_FIXES_H_
#define QUORVANE_DOCTOR_FIXES_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// The commands the fixes are made of, each runnable as it stands when pasted into a shell:
// words quoted where they need it, paths made canonical, and aimed at the scheduler that was
// actually asked, not at whichever one "localhost" would find.
namespace quorvane::doctor {

// The scheduler the doctor asked, as ipptool and kill reach it.
struct SchedulerTarget {
  std::string uri;  // "ipp://%2Frun%2Fcups%2Fcups.sock/" or "ipp://print.example:631/"
  pid_t pid = -1;   // the scheduler's process, when its socket told it; -1: not known
};

// The scheduler's URI for an address as libcups names it: a socket path ("/run/cups/cups.sock")
// becomes ipp://%2Frun%2Fcups%2Fcups.sock/, a host and port ipp://HOST:PORT/ ([v6]:PORT).
std::string schedulerUri(const std::string& server, int port);

// The word as one shell word: as it is when it holds nothing the shell reads, else in single
// quotes.
std::string shellWord(const std::string& word);

// The path with symbolic links, "." and ".." resolved; as given when it does not exist.
std::string canonicalPath(const std::string& path);

// One command that subscribes the scheduler to `recipient` with every event the notifier
// forwards and lease 0, through ipptool; the installed example file when it is there, else the
// same request given to ipptool on its standard input.
std::string subscribeCommand(const SchedulerTarget& target, const std::string& recipient);
std::string cancelCommand(const SchedulerTarget& target, int subscriptionId);

// Has the scheduler read its configuration files again: SIGHUP to its process when known, else
// through systemd.
std::string reloadCommand(const SchedulerTarget& target);

// Has the scheduler started anew: through systemd where systemd runs the host (`systemd`), else
// by its process when known (TERM, CONT for one that is stopped, then a new cupsd once it is
// gone), else through its init script.
std::string restartCommand(const SchedulerTarget& target, bool systemd);

// Whether systemd runs this host, as sd_booted tells it.
bool systemdRuns();

// Whether the process is stopped (SIGSTOP, or a debugger holds it).
bool processStopped(pid_t pid);
// When process `pid` started, in seconds since the epoch (cut to the second); none when it does
// not run.
std::optional<int64_t> processStarted(pid_t pid);

}  // namespace quorvane::doctor

#endif  // QUORVANE_DOCTOR_FIXES_H_
