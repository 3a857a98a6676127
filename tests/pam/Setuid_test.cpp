// The program as it runs installed setuid root, started by an account other than root. No
// test wrapper can follow it there (the loader ignores LD_PRELOAD paths in a setuid start),
// so the runs with PAM go through SetuidWorld: the real modules, in a mount namespace.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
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
// limits, an ignored SIGXFSZ, a blocked signal, a raised nice value, the idle scheduling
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

  const auto started = std::chrono::steady_clock::now();
  // An interval timer survives exec; this one would end the program after 2 s.
  const std::string armTimer =
      "import os, signal, sys\n"
      "signal.setitimer(signal.ITIMER_REAL, 2)\n"
      "os.execv(sys.argv[1], sys.argv[1:])";
  // The sanitizer runtime reserves terabytes of address space for its shadow memory at start:
  // under a lowered address-space limit it cannot start at all.
  const std::string addressSpace = QUORVANE_SANITIZED ? "" : "--as=400000000: ";
  std::vector<std::string> wrappers = words(
      "env --ignore-signal=XFSZ --block-signal=USR1 "
      "prlimit --fsize=0: --cpu=60: --nofile=16: " +
      addressSpace + "nice -n 15 chrt --idle 0");
  wrappers.insert(wrappers.end(), {QUORVANE_PYTHON3, "-c", armTimer});
  BackgroundProcess program(world.commandAs(SetuidWorld::kServer, wrappers, fifo),
                            SetuidWorld::environment(), world.path("out"), world.path("err"));
  const pid_t pid = program.pid();
  // Waiting means blocked in read(0, ...) with root's ids.
  const bool waiting = waitFor(
      [&] {
        std::string syscall;
        try {
          syscall = readFile("/proc/" + std::to_string(pid) + "/syscall");
        } catch (const std::exception&) {
          return false;
        }
        return syscall.rfind("0 0x0 ", 0) == 0 && statusField(pid, "Uid") == "0\t0\t0\t0";
      },
      std::chrono::seconds(20));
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

  EXPECT_EQ(killAsServer(pid, SIGSTOP), EPERM);
  EXPECT_EQ(killAsServer(pid, SIGKILL), EPERM);
  // The timer would have ended the process by now.
  std::this_thread::sleep_until(started + std::chrono::seconds(3));
  EXPECT_TRUE(program.running());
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

}  // namespace
