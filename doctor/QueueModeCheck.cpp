/*
 * Finds the notifier's processes in /proc, finds who holds each journal's lock in /proc/locks, and
 * joins the two by pid. checkQueueMode looks for notifiers that hold no journal of their server,
 * while notifiersHolding asks the reverse, which notifiers hold one given journal. Both read the
 * process list and the lock table at different moments, so a notifier that starts or ends in
 * between can be missing from one of them.
 */
#include "QueueModeCheck.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Fixes.h"
#include "Journal.h"
#include "Recipient.h"
#include "Report.h"
#include "ServerJournals.h"

namespace quorvane::doctor {

namespace {

struct NotifierProcess {
  pid_t pid = 0;
  std::string recipient;
  int64_t started = 0;  // seconds since the epoch
};

// The kernel gives a process's start in clock ticks since boot, so this is what turns it into a
// date. The number follows the six characters of "btime "; 0 when no such line is found.
int64_t bootTime() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// The processes running the notifier's program now.
std::vector<NotifierProcess> runningNotifiers(const std::string& program) {
  std::vector<NotifierProcess> found;
  // The exe links in /proc name the resolved file, so the program's path has to be resolved too
  // before the two can compare equal.
  const std::string target = canonicalPath(program);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  const int64_t boot = bootTime();
  const long ticks = sysconf(_SC_CLK_TCK);
  while (const dirent* entry = readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char exe[4096];
    // readlink writes no terminating NUL, hence the byte kept back for it. It fails for kernel
    // threads, for processes that have just ended and, without root, for those of other users; all
    // of these are passed over.
    const ssize_t n = readlink(("/proc/" + name + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    if (target != exe) continue;
    NotifierProcess p;
    p.pid = std::atoi(name.c_str());
    // The arguments are separated by NULs: the first is the program's name, the second the
    // recipient the notifier was started for.
    std::ifstream cmdline("/proc/" + name + "/cmdline");
    std::string arg;
    std::getline(cmdline, arg, '\0');
    std::getline(cmdline, p.recipient, '\0');
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or a ')', so only the
    // last ')' ends it. The state begins two characters further on.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && ticks > 0) {
      std::istringstream fields(text.substr(close + 2));
      std::string field;
      // Fields from the state on: the start time is the 20th of them.
      for (int i = 0; i < 20 && fields >> field; ++i) {
      }
      // With boot at 1700000000 and 100 ticks a second, a field of 12345 gives 1700000123; the
      // division drops the fraction.
      p.started = boot + std::atoll(field.c_str()) / ticks;
    }
    found.push_back(p);
  }
  closedir(proc);
  std::sort(found.begin(), found.end(),
            [](const NotifierProcess& a, const NotifierProcess& b) { return a.pid < b.pid; });
  return found;
}

// The processes that hold a lock on the file, as the kernel lists them in /proc/locks.
std::vector<pid_t> lockHolders(const std::string& path) {
  std::vector<pid_t> holders;
  struct stat st = {};
  // A file that cannot be looked up has no holders: the caller sees an empty list, not an error.
  if (stat(path.c_str(), &st) != 0) return holders;
  std::ifstream in("/proc/locks");
  for (std::string line; std::getline(in, line);) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF"
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    if (kind == "->") fields >> kind;  // a waiter
    fields >> mode >> access >> pid >> file;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // The device numbers are hexadecimal and the inode decimal: "08:01:56789" gives 8, 1 and
    // 56789.
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    // Inode numbers are unique only within one file system, so the device must match as well. The
    // local names and the macros major() and minor() get along because a function-like macro
    // expands only before a parenthesis.
    if (inode == st.st_ino && major == major(st.st_dev) && minor == minor(st.st_dev)) {
      holders.push_back(std::atoi(pid.c_str()));
    }
  }
  return holders;
}

}  // namespace

std::vector<pid_t> notifiersHolding(const std::string& program, const std::string& journal) {
  const std::vector<pid_t> holders = lockHolders(journal);
  std::vector<pid_t> found;
  // Going through the notifiers rather than the holders keeps the order of pids and drops other
  // programs that have the file locked.
  for (const NotifierProcess& p : runningNotifiers(program)) {
    if (std::find(holders.begin(), holders.end(), p.pid) != holders.end()) found.push_back(p.pid);
  }
  return found;
}

CheckResult checkQueueMode(const QueueContext& context, const notifier::QueueSettings& settings) {
  const HostSetup& setup = context.setup;
  CheckResult result{Verdict::Ok, kQueueModeCheck, "", "", {}, ""};
  if (geteuid() != 0) {
    result.verdict = Verdict::Skip;
    result.found = "the notifier's processes are not known: only root sees which files they hold";
    result.notes.emplace_back("run quorvane-doctor as root");
    return result;
  }
  const std::vector<NotifierProcess> running = runningNotifiers(setup.notifierPath());
  // Points into `running`, which therefore must stay unchanged as long as this list is used.
  std::vector<const NotifierProcess*> without;
  for (const NotifierProcess& p : running) {
    const notifier::RecipientAddress address = notifier::parseRecipientAddress(p.recipient);
    // A further notifier for the same server holds a journal of its own beside the first.
    bool holds = false;
    for (const notifier::NumberedJournal& journal : notifier::serverJournals(
             notifier::journalPath(settings.spoolDir, address.host, address.port))) {
      const std::vector<pid_t> holders = lockHolders(journal.path);
      // One held journal is enough, whatever its number.
      holds = holds || std::find(holders.begin(), holders.end(), p.pid) != holders.end();
    }
    if (!holds) without.push_back(&p);
  }
  if (without.empty()) {
    result.found = running.empty()
                       ? "no notifier runs now; the scheduler starts one with the next event"
                       : std::to_string(running.size()) + " notifier" +
                             (running.size() == 1 ? "" : "s") + " running, each with its journal";
    return result;
  }
  struct stat config = {};
  const bool dated = stat(setup.notifierConfig.c_str(), &config) == 0;
  std::string found;
  std::string pids;
  for (const NotifierProcess* p : without) {
    if (!found.empty()) found += "; ";
    found += "notifier " + std::to_string(p->pid) + " (" + p->recipient + ")";
    // The start is mentioned only when it explains something: a process older than the file's last
    // change may be running on earlier settings. Without both dates nothing is claimed.
    if (dated && p->started > 0 && p->started < config.st_mtime) {
      found += ", started " + localTime(p->started) + ", before " + setup.notifierConfig +
               " was changed";
    }
    pids += " " + std::to_string(p->pid);
  }
  result.verdict = Verdict::Fail;
  result.found = found + ": runs without the queue that " + setup.notifierConfig +
                 " asks for (it holds no journal lock); its events are lost while the server "
                 "cannot take them";
  // A line from before these processes started was an earlier notifier's, whose cause may
  // differ from theirs: not quoted. Log stamps and start times are both cut to the second.
  const bool fromThese = context.log && context.log->lastWithoutQueue &&
                         std::all_of(without.begin(), without.end(), [&](const NotifierProcess* p) {
                           // With processes started at 100 and 105, a log line of 103 is not
                           // quoted, since the second cannot have written it; one of 105 is, as
                           // equal seconds count.
                           return p->started > 0 && *context.log->lastWithoutQueue >= p->started;
                         });
  if (fromThese) {
    result.found += "; the log's last word on it: " + context.log->lastWithoutQueueLine;
  }
  // Each pid brings its own leading space, so two of them give "kill -TERM 12 34".
  result.fix = "kill -TERM" + pids;
  result.notes.emplace_back(
      "the scheduler starts the notifier again with the next event, and it reads the file "
      "anew; if it still runs without the queue, the other Queue lines tell why");
  return result;
}

}  // namespace quorvane::doctor
