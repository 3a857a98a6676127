// The program as it runs installed setuid root, started by an account other than root. No
// test wrapper can follow it there (the loader ignores LD_PRELOAD paths in a setuid start),
// so the runs with PAM go through SetuidWorld: the real modules, in a mount namespace.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "PamHarness.h"
#include "SetuidWorld.h"

namespace {

using quorvane::testsupport::BackgroundProcess;
using quorvane::testsupport::Environment;
using quorvane::testsupport::failureReply;
using quorvane::testsupport::PamHarness;
using quorvane::testsupport::readFile;
using quorvane::testsupport::run;
using quorvane::testsupport::RunOptions;
using quorvane::testsupport::SetuidWorld;
using quorvane::testsupport::TempDir;
using quorvane::testsupport::validReply;
using quorvane::testsupport::waitFor;
using quorvane::testsupport::writeFile;

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> result;
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

std::string userInput(const std::string& password) { return "qvuser\n" + password + "\n"; }

// The line of /proc/PID/status that begins with `name`, without the name.
std::string statusField(pid_t pid, const std::string& name) {
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":\t", 0) == 0) {
      const auto end = line.find_last_not_of(' ');
      return line.substr(name.size() + 2, end + 1 - (name.size() + 2));
    }
  }
  return "(no " + name + ")";
}

// The soft limit in /proc/PID/limits of the row that begins with `name`.
std::string softLimit(pid_t pid, const std::string& name) {
  std::istringstream limits(readFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind(name, 0) == 0) {
      std::istringstream values(line.substr(name.size()));
      std::string soft;
      values >> soft;
      return soft;
    }
  }
  return "(no " + name + ")";
}

// Field `number` (counted from 1, as proc(5) does) of /proc/PID/stat.
std::string statField(pid_t pid, int number) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int at = 3; at <= number && fields >> field; ++at) {
  }
  return field;
}

// The program's process among `pid` and its descendants: the deepest one that goes by the
// program's name (a program that must fork to leave its caller's session goes on in the
// child), else `pid` itself.
pid_t programPid(pid_t pid) {
  pid_t found = pid;
  pid_t at = pid;
  for (int depth = 0; depth < 8; ++depth) {
    std::string children;
    std::string comm;
    try {
      children =
          readFile("/proc/" + std::to_string(at) + "/task/" + std::to_string(at) + "/children");
      comm = readFile("/proc/" + std::to_string(at) + "/comm");
    } catch (const std::exception&) {
      break;
    }
    if (comm == "quorvane-pam\n") found = at;
    std::istringstream list(children);
    pid_t child = 0;
    if (!(list >> child)) break;
    at = child;
  }
  return found;
}

// True once `pid` (see programPid) waits for its input with root's ids: in read(0, ...), or in
// poll, which it calls on standard input only (x86-64 numbers).
bool waitsForInput(pid_t pid) {
  std::string syscall;
  try {
    syscall = readFile("/proc/" + std::to_string(pid) + "/syscall");
  } catch (const std::exception&) {
    return false;
  }
  return (syscall.rfind("0 0x0 ", 0) == 0 || syscall.rfind("7 ", 0) == 0) &&
         statusField(pid, "Uid") == "0\t0\t0\t0";
}

// The CPUs a process of root's gets when it asks for all of them, as /proc shows the list.
std::string allCpus() {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  sched_getaffinity(0, sizeof(saved), &saved);
  cpu_set_t all;
  CPU_ZERO(&all);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &all);
  sched_setaffinity(0, sizeof(all), &all);
  std::string list = "(none)";
  std::istringstream status(readFile("/proc/thread-self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Cpus_allowed_list:\t", 0) == 0) list = line.substr(19);
  }
  sched_setaffinity(0, sizeof(saved), &saved);
  return list;
}

// A wrapper that starts the program the way a caller may: through a symbolic link of another
// name in the world's directory, with argv[0] of its choice.
std::vector<std::string> disguise(const SetuidWorld& world) {
  const std::string link = world.path("sshd: root@pts");
  std::filesystem::create_symlink("quorvane-pam", link);
  return {QUORVANE_PYTHON3, "-c",
          "import os, sys\n"
          "os.execv(sys.argv[1], ['sshd: root@pts/0'] + sys.argv[3:])",
          link};
}

std::set<std::string> openDescriptors(pid_t pid) {
  std::set<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(entry.path().filename().string());
  }
  return fds;
}

// What kill(pid, sig) gives an account with the server's ids: 0 or the errno.
int killAsServer(pid_t pid, int sig) {
  const pid_t child = fork();
  if (child == 0) {
    const gid_t groups[] = {SetuidWorld::kServer.supplementary};
    const gid_t gid = SetuidWorld::kServer.gid;
    const uid_t uid = SetuidWorld::kServer.uid;
    if (setgroups(1, groups) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(255);
    }
    _exit(kill(pid, sig) == 0 ? 0 : errno);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SetuidTest, WithoutAGroupTheProgramServesNoOneButRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "making a setuid-root copy needs root";
  TempDir dir("quorvane-pam-setuid");
  struct statvfs fs;
  ASSERT_EQ(statvfs(dir.path().c_str(), &fs), 0);
  if ((fs.f_flag & ST_NOSUID) != 0) GTEST_SKIP() << "the temp dir ignores setuid bits";

  const std::string program = dir / "quorvane-pam";
  std::filesystem::copy_file(QUORVANE_PAM_PROGRAM, program);
  ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);

  Environment env;
  // A sanitizer's leak check cannot stop the threads of a process it may not trace.
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  RunOptions options;
  options.input = std::string("alice\n") + PamHarness::kAlicePassword + "\n";
  options.timeout = std::chrono::seconds(20);
  const auto result =
      run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program}, env, options);
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("Permission denied: no allowed group built in."));
  EXPECT_EQ(result.err, "");
}

// A member of the group starts the program with everything a caller can hand a child: lowered
// limits, an ignored SIGXFSZ, a blocked signal, a raised nice value, the batch scheduling
// policy, an interval timer and an open descriptor. Nothing of it may be left while the
// program waits for its input, and the member may no longer signal it.
TEST(SetuidTest, AMembersProcessStateDoesNotReachThePamStack) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetuidWorld world;
  world.setService("auth required {scripted} items\naccount required pam_permit.so\n");
  const std::string fifo = world.path("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Read and write, so that opening it blocks neither here nor in the program's shell.
  const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(input, 0);

  // An interval timer survives exec; this one would end the program kTimer after it was armed.
  // It is armed first, so that the lowered priority slows nothing before it on a busy machine;
  // after it, only short steps run until the program clears it. (The idle policy would let a
  // busy machine starve those steps past any timer.) The program starts through a link named
  // like another program's process, with argv[0] to match (the shell's exec -a, quick to start
  // where Python is not).
  constexpr std::chrono::seconds kTimer{5};
  const std::string armTimer =
      "import os, signal, sys\n"
      "signal.setitimer(signal.ITIMER_REAL, " +
      std::to_string(kTimer.count()) +
      ")\n"
      "os.execvp(sys.argv[1], sys.argv[1:])";
  const std::vector<std::string> disguised = disguise(world);
  // The sanitizer runtime reserves terabytes of address space for its shadow memory at start:
  // under a lowered address-space limit it cannot start at all.
  const std::string addressSpace = QUORVANE_SANITIZED ? "" : "--as=400000000: ";
  std::vector<std::string> wrappers = {QUORVANE_PYTHON3, "-c", armTimer};
  const std::vector<std::string> state = words(
      "env --ignore-signal=XFSZ --block-signal=USR1 --chdir=/tmp "
      "prlimit --fsize=0: --cpu=60: --nofile=16: " +
      addressSpace + "nice -n 15 chrt --batch 0 taskset -c 0 choom -n 1000 --");
  wrappers.insert(wrappers.end(), state.begin(), state.end());
  wrappers.insert(
      wrappers.end(),
      {"/bin/bash", "-c", "exec -a 'sshd: root@pts/0' \"$0\" \"${@:2}\"", disguised.back()});
  BackgroundProcess program(world.commandAs(SetuidWorld::kServer, wrappers, fifo),
                            SetuidWorld::environment(), world.path("out"), world.path("err"));
  pid_t pid = program.pid();
  const bool waiting = waitFor(
      [&] {
        pid = programPid(program.pid());
        return waitsForInput(pid);
      },
      std::chrono::seconds(60));
  // The timer was armed before the program started, so before now.
  const auto timerEnds = std::chrono::steady_clock::now() + kTimer;
  ASSERT_TRUE(waiting) << readFile(world.path("out")) << readFile(world.path("err"));

  EXPECT_EQ(statusField(pid, "Uid"), "0\t0\t0\t0");
  EXPECT_EQ(statusField(pid, "Gid"), "0\t0\t0\t0");
  EXPECT_EQ(statusField(pid, "Groups"), "");
  EXPECT_EQ(statusField(pid, "SigBlk"), "0000000000000000");
  // SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN and SIGTTOU; SIGXFSZ no longer.
  EXPECT_EQ(statusField(pid, "SigIgn"), "0000000000381007");
  for (const char* limit :
       {"Max file size", "Max cpu time", "Max data size", "Max address space"}) {
    EXPECT_EQ(softLimit(pid, limit), "unlimited") << limit;
  }
  EXPECT_EQ(softLimit(pid, "Max open files"), "1024");
  EXPECT_EQ(statField(pid, 19), "0") << "nice value";
  EXPECT_EQ(statField(pid, 41), "0") << "scheduling policy";
  EXPECT_EQ(openDescriptors(pid), (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(statusField(pid, "Cpus_allowed_list"), allCpus());
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/oom_score_adj"), "0\n");
  // A session of its own: no process of the caller's can send it SIGCONT.
  EXPECT_EQ(statField(pid, 6), std::to_string(pid)) << "session";
  // Its working directory is its root directory. Compared as files, not as names: a test run
  // inside a chroot reads the names from outside it.
  struct stat cwd = {};
  struct stat root = {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/cwd").c_str(), &cwd), 0);
  ASSERT_EQ(stat(("/proc/" + std::to_string(pid) + "/root").c_str(), &root), 0);
  EXPECT_TRUE(cwd.st_dev == root.st_dev && cwd.st_ino == root.st_ino) << "working directory";
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"), "quorvane-pam\n");
  EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/cmdline").rfind("quorvane-pam", 0), 0u);

  EXPECT_EQ(killAsServer(pid, SIGSTOP), EPERM);
  EXPECT_EQ(killAsServer(pid, SIGKILL), EPERM);
  // The timer would have ended the process by now.
  std::this_thread::sleep_until(timerEnds + std::chrono::milliseconds(500));
  EXPECT_TRUE(program.running());
  EXPECT_EQ(programPid(program.pid()), pid);
  EXPECT_EQ(statField(pid, 3), "S") << "stopped or gone";

  const std::string text = userInput(PamHarness::kDavePassword);
  EXPECT_EQ(write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(input);
  EXPECT_TRUE(waitFor([&] { return !program.running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(program.stop(), 0);
  // The modules learn who asked, and no terminal of the caller's choosing.
  EXPECT_EQ(readFile(world.path("err")), "ERROR: ruser=qvserver tty=quorvane[4]\n");
  EXPECT_EQ(readFile(world.path("out")), failureReply("Conversation error"));
}

// pam_faillock with deny=3: three wrong passwords, then the right one, each run under a file
// size limit of 0 that would keep pam_faillock from writing its tally. Where root cannot
// raise a hard limit (a container without CAP_SYS_RESOURCE), the program refuses instead.
TEST(SetuidTest, AFileSizeLimitDoesNotDefeatTheLockout) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string limitRefused = failureReply("Failed to raise the resource limits.");
  const struct {
    const char* name;
    std::vector<std::string> wrappers;
  } cases[] = {
      {"soft limit 0, SIGXFSZ ignored", words("env --ignore-signal=XFSZ prlimit --fsize=0:")},
      {"soft limit 0, SIGXFSZ default", words("prlimit --fsize=0:")},
      {"soft and hard limit 0, SIGXFSZ ignored",
       words("env --ignore-signal=XFSZ prlimit --fsize=0")},
  };
  for (const auto& c : cases) {
    SetuidWorld world;
    world.setService(
        "auth     requisite     pam_faillock.so preauth silent dir={tally} deny=3\n"
        "auth     [success=1 default=bad]  pam_unix.so nodelay\n"
        "auth     [default=die] pam_faillock.so authfail dir={tally} deny=3\n"
        "auth     sufficient    pam_faillock.so authsucc dir={tally} deny=3\n"
        "auth     required      pam_deny.so\n"
        "account  required      pam_faillock.so dir={tally}\n"
        "account  required      pam_unix.so\n");
    const auto first =
        world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword), c.wrappers);
    if (first.out == limitRefused) {
      for (const char* password : {"wrong-1", "wrong-2", "wrong-3", PamHarness::kDavePassword}) {
        EXPECT_EQ(world.runAs(SetuidWorld::kServer, userInput(password), c.wrappers).out,
                  limitRefused)
            << c.name;
      }
      continue;
    }
    EXPECT_EQ(first.out, validReply()) << c.name << "\n" << first;
    for (const char* password : {"wrong-1", "wrong-2", "wrong-3"}) {
      const auto result = world.runAs(SetuidWorld::kServer, userInput(password), c.wrappers);
      EXPECT_EQ(result.out, failureReply("Authentication failure")) << c.name << "\n" << result;
    }
    const auto locked =
        world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword), c.wrappers);
    EXPECT_EQ(locked.out, failureReply("Authentication failure")) << c.name << "\n" << locked;

    // The tally holds the failures, and the caller's group has no hold on it.
    struct stat tally = {};
    ASSERT_EQ(stat((world.tallyDir() + "/qvuser").c_str(), &tally), 0) << c.name;
    EXPECT_GT(tally.st_size, 0) << c.name;
    EXPECT_EQ(tally.st_gid, 0u) << c.name;
  }
}

// An account whose password field is empty: with the service the package ships, and with no
// service at all, where PAM falls back to the host's "other" (on Debian pam_unix nullok).
TEST(SetuidTest, AnEmptyPasswordFieldIsNeverValid) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetuidWorld world;
  for (const bool shipped : {true, false}) {
    if (shipped) {
      world.useShippedService();
    } else {
      world.removeService();
    }
    const char* name = shipped ? "shipped service" : "no service";
    const auto empty = world.runAs(SetuidWorld::kServer, "qvempty\nanything-at-all\n");
    EXPECT_TRUE(empty.exitedWith(0)) << name << "\n" << empty;
    EXPECT_EQ(empty.out.rfind("{\"valid\" : false, ", 0), 0u) << name << "\n" << empty;
    // The same stack still serves an account with a password.
    const auto user = world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword));
    EXPECT_EQ(user.out, validReply()) << name << "\n" << user;
  }
}

// The file mode is not the only guard: opened to everyone, the program still serves only the
// members of its file's group.
TEST(SetuidTest, AnOutsiderIsRefusedWithoutReading) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetuidWorld world;
  world.setService("auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
  ASSERT_EQ(chmod(world.path("quorvane-pam").c_str(), 04755), 0);
  const auto result =
      world.runAs(SetuidWorld::kOutsider, userInput(PamHarness::kDavePassword), {}, "--debug");
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_EQ(result.out, failureReply("Permission denied: caller not in the allowed group."));
  EXPECT_EQ(result.err, "Permission denied: caller not in the allowed group.\n");
}

// argv[0] and the name of a link to the program are the caller's choice: neither shows up.
TEST(SetuidTest, TheCallerChoosesNoName) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetuidWorld world;
  const auto result = world.runAs(SetuidWorld::kServer, "", disguise(world), "--help");
  EXPECT_TRUE(result.exitedWith(0)) << result;
  EXPECT_NE(result.out.find("\nUsage: quorvane-pam [option]\n"), std::string::npos) << result;
}

// The members of the unified control group hierarchy that a test makes for its runs, under
// the test's own group, and removes again.
class ControlGroups {
 public:
  ControlGroups() {
    std::istringstream mounts(readFile("/proc/self/mountinfo"));
    for (std::string line; std::getline(mounts, line);) {
      const auto separator = line.find(" - cgroup2 ");
      if (separator == std::string::npos) continue;
      std::istringstream fields(line.substr(0, separator));
      std::string id, parent, device, root, mountPoint;
      fields >> id >> parent >> device >> root >> mountPoint;
      if (root != "/") continue;
      std::istringstream own(readFile("/proc/self/cgroup"));
      for (std::string entry; std::getline(own, entry);) {
        if (entry.rfind("0::", 0) == 0)
          _top = mountPoint + (entry == "0::/" ? "" : entry.substr(3));
      }
      break;
    }
    if (_top.empty()) return;
    _top += "/quorvane-test-" + std::to_string(getpid());
    if (mkdir(_top.c_str(), 0755) != 0) _top.clear();
  }
  ~ControlGroups() {
    for (const auto& group : _made) rmdir(group.c_str());
    if (!_top.empty()) rmdir(_top.c_str());
  }
  ControlGroups(const ControlGroups&) = delete;
  ControlGroups& operator=(const ControlGroups&) = delete;

  bool available() const { return !_top.empty(); }

  // A new group; with an owner other than root, it and every file in it are that owner's, as
  // systemd hands a group to a user's session.
  std::string make(const std::string& name, uid_t owner = 0, gid_t group = 0) {
    std::string directory = _top + "/" + name;
    EXPECT_EQ(mkdir(directory.c_str(), 0755), 0) << directory;
    _made.insert(_made.begin(), directory);
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      EXPECT_EQ(lchown(file.path().c_str(), owner, group), 0);
    }
    EXPECT_EQ(chown(directory.c_str(), owner, group), 0);
    return directory;
  }

  // The path /proc/PID/cgroup gives for a group directory.
  std::string pathOf(const std::string& directory) const {
    std::string inside = directory.substr(_top.rfind("/quorvane-test-"));
    std::istringstream own(readFile("/proc/self/cgroup"));
    for (std::string entry; std::getline(own, entry);) {
      if (entry.rfind("0::", 0) == 0) return (entry == "0::/" ? "" : entry.substr(3)) + inside;
    }
    return inside;
  }

 private:
  std::string _top;
  std::vector<std::string> _made;
};

// A member's process that runs in a group the member may write (as a systemd user session
// gets) could be frozen or killed through it while it holds a lock. The program moves to the
// group of process 1, the system's service manager, before it reads its input, and refuses
// where that group is the member's to write as well. One it cannot write it does not leave.
TEST(SetuidTest, AControlGroupTheCallerMayWriteIsLeft) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  ControlGroups groups;
  if (!groups.available()) GTEST_SKIP() << "no unified control group hierarchy to write here";
  const SetuidWorld::Account& server = SetuidWorld::kServer;
  const std::string managers = groups.make("manager");
  const std::string sessions = groups.make("session", server.uid, server.gid);
  const std::string rootsOwn = groups.make("root-owned");
  const std::string opened = groups.make("open-manager", 0, server.supplementary);
  ASSERT_EQ(chmod((opened + "/cgroup.procs").c_str(), 0664), 0);
  const struct {
    const char* name;
    std::string manager;
    std::string program;
    std::string groupWhileWaiting;  // "" when the program refuses at once
  } cases[] = {
      {"caller's group", managers, sessions, groups.pathOf(managers)},
      {"root's group", managers, rootsOwn, groups.pathOf(rootsOwn)},
      {"manager's group writable by the caller's group", opened, sessions, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetuidWorld world;
    world.setService("auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
    world.useControlGroups(c.manager, c.program);
    if (c.groupWhileWaiting.empty()) {
      const auto refused = world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword));
      EXPECT_EQ(refused.out, failureReply("Failed to leave the caller's control group."))
          << refused;
      continue;
    }
    const std::string fifo = world.path("input");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    BackgroundProcess program(world.commandAs(SetuidWorld::kServer, {}, fifo),
                              SetuidWorld::environment(), world.path("out"), world.path("err"));
    pid_t pid = program.pid();
    const bool waiting = waitFor(
        [&] {
          pid = programPid(program.pid());
          return waitsForInput(pid);
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(waiting) << readFile(world.path("out")) << readFile(world.path("err"));
    if (waiting) {
      const std::string all = readFile("/proc/" + std::to_string(pid) + "/cgroup");
      const auto unified = all.find("0::");
      EXPECT_EQ(all.substr(unified == std::string::npos ? all.size() : unified),
                "0::" + c.groupWhileWaiting + "\n");
    }
    const std::string text = userInput(PamHarness::kDavePassword);
    EXPECT_EQ(write(input, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(input);
    EXPECT_TRUE(waitFor([&] { return !program.running(); }, std::chrono::seconds(20)));
    EXPECT_EQ(readFile(world.path("out")), validReply());
  }
}

// A member hands the program a standard error that it never reads, already full, while
// pam_faillock reports a locked account. The module's message may reach that stream only
// once PAM is done: until then pam_faillock holds the lock on the account's tally, which
// every other login of the account waits for.
TEST(SetuidTest, AFullStandardErrorBlocksNoModule) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetuidWorld world;
  const std::string options = " dir={tally} deny=1 unlock_time=600\n";
  world.setService("auth     requisite     pam_faillock.so preauth" + options +
                   "auth     [success=1 default=bad]  pam_unix.so nodelay\n"
                   "auth     [default=die] pam_faillock.so authfail" +
                   options + "auth     sufficient    pam_faillock.so authsucc" + options +
                   "auth     required      pam_deny.so\n"
                   "account  required      pam_unix.so\n");
  const std::string locked = failureReply("Authentication failure");
  ASSERT_EQ(world.runAs(SetuidWorld::kServer, userInput("wrong-1")).out, locked);
  // The account is locked now: what the modules say then, to a stream that is read.
  const auto told = world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword));
  ASSERT_EQ(told.out, locked) << told;
  ASSERT_NE(told.err.find("locked"), std::string::npos) << told;

  writeFile(world.path("input"), userInput(PamHarness::kDavePassword));
  const std::string pipe = world.path("stderr");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const int reader = open(pipe.c_str(), O_RDWR | O_CLOEXEC);
  const int filler = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_GE(filler, 0);
  const std::string block(4096, '.');
  std::size_t filled = 0;
  for (ssize_t wrote = 0; (wrote = write(filler, block.data(), block.size())) > 0;) {
    filled += wrote;
  }
  close(filler);

  BackgroundProcess program(world.commandAs(SetuidWorld::kServer, {}, world.path("input")),
                            SetuidWorld::environment(), world.path("out"), pipe);
  pid_t pid = program.pid();
  const bool writing = waitFor(
      [&] {
        pid = programPid(program.pid());
        try {
          return readFile("/proc/" + std::to_string(pid) + "/syscall").rfind("1 0x2 ", 0) == 0;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(writing);
  // Blocked on standard error, the program holds no lock on the tally.
  const int tally = open((world.tallyDir() + "/qvuser").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(tally, 0);
  EXPECT_EQ(flock(tally, LOCK_EX | LOCK_NB), 0) << "tally still locked";
  close(tally);

  // Drained, the stream carries what the modules said, as before.
  std::string err;
  std::vector<char> chunk(65536);
  const int flags = fcntl(reader, F_GETFL);
  fcntl(reader, F_SETFL, flags | O_NONBLOCK);
  const auto drain = [&] {
    for (ssize_t got = 0; (got = read(reader, chunk.data(), chunk.size())) > 0;) {
      err.append(chunk.data(), got);
    }
  };
  EXPECT_TRUE(waitFor(
      [&] {
        drain();
        return !program.running();
      },
      std::chrono::seconds(20)));
  drain();
  close(reader);
  EXPECT_EQ(err.substr(std::min(filled, err.size())), told.err);
  EXPECT_EQ(readFile(world.path("out")), locked);
}

// A caller that never sends its input, or only part of it, gets the input error once the
// build's limit has passed (1 s in the test build, 30 s in the installed program).
TEST(SetuidTest, InputHasATimeLimit) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const struct {
    const char* name;
    std::string sent;
    std::string reply;
  } cases[] = {
      {"nothing", "", failureReply("No input detected")},
      {"the user name only", "qvuser\n", failureReply("No input detected")},
      {"part of the user name", "qvus", failureReply("Input limit exceeded")},
      {"part of the password", "qvuser\ndave-", failureReply("Input limit exceeded")},
  };
  SetuidWorld world(QUORVANE_PAM_QUICK_PROGRAM);
  world.setService("auth required pam_unix.so nodelay\naccount required pam_unix.so\n");
  const std::string fifo = world.path("input");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Open for reading and writing, and never closed during the run: no end of input.
    const int input = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(input, 0);
    EXPECT_EQ(write(input, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    std::filesystem::remove(world.path("out"));
    BackgroundProcess program(world.commandAs(SetuidWorld::kServer, {}, fifo),
                              SetuidWorld::environment(), world.path("out"), world.path("err"));
    EXPECT_TRUE(waitFor([&] { return !program.running(); }, std::chrono::seconds(20)));
    EXPECT_EQ(readFile(world.path("out")), c.reply);
    close(input);
  }
}

// Holds byte `slot` of the world's lock file as the program would, until destroyed.
class HeldSlot {
 public:
  HeldSlot(const std::string& path, off_t slot) {
    _fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(_fd, 0) << path;
    struct flock range = {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = slot;
    range.l_len = 1;
    EXPECT_EQ(fcntl(_fd, F_OFD_SETLK, &range), 0);
  }
  ~HeldSlot() { release(); }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  void release() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
  }

 private:
  int _fd = -1;
};

// One PAM conversation at a time per account: a second check of qvuser (uid 4300) waits for
// the first, for a bounded time (1 s in the test build). The lock file is root's, 0600.
TEST(SetuidTest, OneCheckAtATimePerAccount) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  const std::string service = "auth required pam_unix.so nodelay\naccount required pam_unix.so\n";
  {
    SetuidWorld world(QUORVANE_PAM_QUICK_PROGRAM);
    world.setService(service);
    EXPECT_EQ(world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword)).out,
              validReply());
    struct stat lockFile = {};
    ASSERT_EQ(stat(world.path("run/quorvane-pam.lock").c_str(), &lockFile), 0);
    EXPECT_EQ(lockFile.st_uid, 0u);
    EXPECT_EQ(lockFile.st_mode & 07777, 0600u);

    HeldSlot held(world.path("run/quorvane-pam.lock"), 4300);
    EXPECT_EQ(world.runAs(SetuidWorld::kServer, userInput(PamHarness::kDavePassword)).out,
              failureReply("Another check of this account is in progress."));
    // Another account is not held up.
    EXPECT_EQ(world.runAs(SetuidWorld::kServer, "qvempty\nanything-at-all\n").out,
              failureReply("Authentication failure"));
  }
  // The installed bound is long enough to outlast a slow check: the waiting one goes on as
  // soon as the slot is free.
  SetuidWorld world;
  world.setService(service);
  const std::string lockPath = world.path("run/quorvane-pam.lock");
  HeldSlot held(lockPath, 4300);
  struct stat lockFile = {};
  ASSERT_EQ(stat(lockPath.c_str(), &lockFile), 0);
  writeFile(world.path("input"), userInput(PamHarness::kDavePassword));
  BackgroundProcess program(world.commandAs(SetuidWorld::kServer, {}, world.path("input")),
                            SetuidWorld::environment(), world.path("out"), world.path("err"));
  const bool waiting = waitFor(
      [&] {
        const pid_t pid = programPid(program.pid());
        try {
          for (const auto& fd :
               std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
            struct stat open = {};
            if (stat(fd.path().c_str(), &open) == 0 && open.st_ino == lockFile.st_ino &&
                open.st_dev == lockFile.st_dev) {
              return true;
            }
          }
        } catch (const std::exception&) {
          return false;  // not started yet, or gone: its /proc entry is not there
        }
        return false;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(program.running());
  EXPECT_EQ(readFile(world.path("out")), "");
  held.release();
  EXPECT_TRUE(waitFor([&] { return !program.running(); }, std::chrono::seconds(20)));
  EXPECT_EQ(readFile(world.path("out")), validReply());
}

// The shipped service refuses system accounts, whatever their password, and counts failures
// with pam_faillock (its tally under /run/faillock, the default of Debian 12 and 13).
TEST(SetuidTest, TheShippedServiceRefusesSystemAccountsAndCountsFailures) {
  const std::string unavailable = SetuidWorld::unavailable();
  if (!unavailable.empty()) GTEST_SKIP() << unavailable;
  SetuidWorld world;
  world.useShippedService();
  const auto system = world.runAs(SetuidWorld::kServer,
                                  "qvsystem\n" + std::string(PamHarness::kDavePassword) + "\n");
  EXPECT_EQ(system.out, failureReply("Authentication failure")) << system;
  const auto wrong = world.runAs(SetuidWorld::kServer, userInput("wrong-password"));
  EXPECT_EQ(wrong.out, failureReply("Authentication failure")) << wrong;
  struct stat tally = {};
  EXPECT_EQ(stat(world.path("run/faillock/qvuser").c_str(), &tally), 0) << "no tally";
  EXPECT_GT(tally.st_size, 0);
}

}  // namespace
