#include "ProcessHygiene.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ControlGroup.h"
#include "PamError.h"

namespace quorvane::pam {

void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() hands out exactly this one.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) _exit(1);
  }
}

void restrictProcess() {
  umask(077);
  const struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // The kernel names the process after the file name it was started by, which the caller
  // chooses with a symbolic link; ps and the logs of the modules would show that name.
  prctl(PR_SET_NAME, kProcessName, 0, 0, 0);
  // Relative paths of modules and helpers must not lead into a directory of the caller's, and
  // the process must not keep that directory busy. "/" is there as long as the system is.
  if (chdir("/") != 0) _exit(1);
}

void hideArguments(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  char* const start = argv[0];
  char* end = start;
  for (int at = 0; at < argc; ++at) {
    if (argv[at] != end) return;
    end += std::strlen(argv[at]) + 1;
  }
  const std::size_t size = end - start;
  std::memset(start, 0, size);
  std::memcpy(start, kProcessName, std::min(sizeof(kProcessName) - 1, size - 1));
}

bool runsPrivileged() {
  return getauxval(AT_SECURE) != 0 || geteuid() != getuid() || getegid() != getgid();
}

void replaceEnvironment() {
  clearenv();
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  setenv("LC_ALL", "C", 1);
}

void takeOverProcess(const Caller& caller) {
  becomeRoot();
  resetSignals();
  resetLimits();
  closeInheritedDescriptors();
  leaveCallerControlGroup(caller);
  resetScheduling();
  leaveCallerSession();
}

void becomeRoot() {
  // Read back as well: a process that only believes it is root's would go on serving a
  // caller who can still signal it.
  bool failed = setgroups(0, nullptr) != 0 || setresgid(0, 0, 0) != 0 || setresuid(0, 0, 0) != 0;
  uid_t uids[3] = {1, 1, 1};
  gid_t gids[3] = {1, 1, 1};
  failed = failed || getresuid(&uids[0], &uids[1], &uids[2]) != 0 ||
           getresgid(&gids[0], &gids[1], &gids[2]) != 0 || getgroups(0, nullptr) != 0;
  for (int i = 0; i < 3; ++i) failed = failed || uids[i] != 0 || gids[i] != 0;
  // After the ids: a change of the effective gid makes the kernel reset the flag to the
  // system's default, which an administrator may have set to "dumpable".
  failed = failed || prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0;
  if (failed) throw PamError("Failed to become root.");
}

void resetSignals() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  // SIGKILL and SIGSTOP cannot be changed, and the C library keeps a few real-time signals
  // for itself; sigaction refuses those, which leaves them as they are.
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &action, nullptr);
  action.sa_handler = SIG_IGN;
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const struct itimerval off = {};
  for (const int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
    setitimer(timer, &off, nullptr);
  }
}

void resetLimits() {
  struct Wanted {
    int resource;
    rlim_t value;
  };
  static constexpr Wanted kWanted[] = {
      {RLIMIT_FSIZE, RLIM_INFINITY}, {RLIMIT_CPU, RLIM_INFINITY}, {RLIMIT_DATA, RLIM_INFINITY},
      {RLIMIT_AS, RLIM_INFINITY},    {RLIMIT_STACK, 8 << 20},     {RLIMIT_NOFILE, 1024},
  };
  bool tooLow = false;
  for (const Wanted& wanted : kWanted) {
    // A stack bound is only a soft one; the others are the same both ways.
    const struct rlimit limit = {wanted.value,
                                 wanted.resource == RLIMIT_STACK ? RLIM_INFINITY : wanted.value};
    setrlimit(wanted.resource, &limit);
    struct rlimit now = {};
    tooLow = tooLow || getrlimit(wanted.resource, &now) != 0 || now.rlim_cur < wanted.value;
  }
  if (tooLow) throw PamError("Failed to raise the resource limits.");
}

void closeInheritedDescriptors() {
  if (close_range(3, ~0U, 0) == 0) return;
  // Kernels before 5.9 lack close_range. The descriptors the caller left may lie above any
  // limit this process has now, so only the list of those open finds them all.
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) throw PamError("Failed to close inherited descriptors.");
  std::vector<int> open;
  while (const struct dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (*end == '\0' && end != entry->d_name && fd > 2 && fd != dirfd(dir)) {
      open.push_back(static_cast<int>(fd));
    }
  }
  closedir(dir);
  for (const int fd : open) close(fd);
}

void resetScheduling() {
  const struct sched_param normal = {};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setpriority(PRIO_PROCESS, 0, 0);
  // ioprio_set(IOPRIO_WHO_PROCESS, this process, class "none"): I/O priority follows the
  // nice value again. The C library has no wrapper for it.
  syscall(SYS_ioprio_set, 1, 0, 0);
  // Every CPU: the kernel keeps only those the control group allows and that are online.
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  sched_setaffinity(0, sizeof(all), &all);
  const int oomScore = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  if (oomScore >= 0) {
    // Where root may not lower it (a container), the caller's choice stays.
    [[maybe_unused]] const ssize_t written = write(oomScore, "0\n", 2);
    close(oomScore);
  }
}

void leaveCallerSession() {
  if (setsid() >= 0) return;
  // A process group leader cannot start a session of its own (a shell with job control makes
  // every command one); a child can. This process then only waits for it and passes its exit
  // status on: it holds nothing, and the caller can no more signal it than the child.
  const pid_t child = fork();
  if (child < 0) throw PamError("Failed to leave the caller's session.");
  if (child == 0) {
    if (setsid() < 0) throw PamError("Failed to leave the caller's session.");
    return;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) _exit(1);
  }
  _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace quorvane::pam
