// The notifier's input pipe: the scheduler drops whatever does not fit into it, so the notifier
// raises its capacity to the system's limit at start-up, as the unprivileged user the scheduler
// runs it as.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NotifierRunner.h"
#include "Process.h"
#include "TempDir.h"

namespace quorvane::notifier {
namespace {

using testsupport::NotifierRunner;

long pipeMaxSize() {
  std::ifstream in("/proc/sys/fs/pipe-max-size");
  long size = 0;
  in >> size;
  return size;
}

// A copy of the notifier that user lp can reach: the build tree may lie below a directory
// only root may enter (/root, where a fresh machine's root clones it).
std::string reachableNotifier() {
  static testsupport::TempDir dir{"quorvane-pipe"};
  static const std::string path = [] {
    chmod(dir.path().c_str(), 0755);
    const std::filesystem::path copy = dir.path() / "quorvane";
    std::filesystem::copy_file(QUORVANE_NOTIFIER_BINARY, copy,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(copy.c_str(), 0755);
    return copy.string();
  }();
  return path;
}

// The notifier with `input` as its stdin, as user lp when this process may switch to it.
pid_t startNotifier(int input, const testsupport::Environment& environment) {
  const std::string program = reachableNotifier();
  std::vector<std::string> env = environment.entries();
  const passwd* lp = geteuid() == 0 ? getpwnam("lp") : nullptr;
  const uid_t uid = lp ? lp->pw_uid : 0;
  const gid_t gid = lp ? lp->pw_gid : 0;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(input, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (lp && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    std::vector<char*> argv{const_cast<char*>("quorvane"),
                            const_cast<char*>("quorvane://127.0.0.1:1"), const_cast<char*>(""),
                            nullptr};
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The exit status once it has ended, -1 when it had to be killed.
int awaitExit(pid_t pid) {
  int status = 0;
  if (testsupport::waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                           std::chrono::seconds(20))) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(NotifierInputPipe, GrowsToTheSystemLimit) {
  const long limit = pipeMaxSize();
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int initial = fcntl(fds[1], F_GETPIPE_SZ);
  if (limit <= initial) GTEST_SKIP() << "pipes cannot grow beyond " << initial << " bytes here";

  NotifierRunner runner;
  const pid_t pid = startNotifier(fds[0], runner.environment());
  close(fds[0]);
  // The write end reports the size of the same pipe.
  EXPECT_TRUE(testsupport::waitFor([&] { return fcntl(fds[1], F_GETPIPE_SZ) == limit; },
                                   std::chrono::seconds(20)))
      << fcntl(fds[1], F_GETPIPE_SZ) << " bytes, not " << limit;
  close(fds[1]);
  EXPECT_EQ(awaitExit(pid), 0);
}

TEST(NotifierInputPipe, InputThatIsNoPipeIsReadAsBefore) {
  NotifierRunner runner;
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  const pid_t pid = startNotifier(null, runner.environment());
  close(null);
  EXPECT_EQ(awaitExit(pid), 0);
}

}  // namespace
}  // namespace quorvane::notifier
