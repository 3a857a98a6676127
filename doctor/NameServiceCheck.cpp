/*
 * Runs a helper program as a child process, gathers its standard output through a pipe under a
 * time limit, and sums up two such runs of quorvane-nss in one check result. runHelper() reports
 * what happened without judging it; checkNameService() turns that into a verdict and stops at the
 * first command that fails.
 */
#include "NameServiceCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quorvane::doctor {

namespace {

constexpr const char* kCheck = "nss.helper";

// Owns one file descriptor and closes it on every way out. Copying is forbidden because two owners
// would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : _fd(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return _fd; }
  void reset() {
    if (_fd >= 0) close(_fd);
    _fd = -1;
  }

 private:
  int _fd;
};

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", ms);
  return text;
}

}  // namespace

HelperRun runHelper(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  HelperRun run;
  int fds[2];
  // With O_CLOEXEC the started program inherits neither pipe end; the copy made on descriptor 1
  // lacks that flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    run.error = std::strerror(errno);
    return run;
  }
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into the strings of `argv`, which must hold at least the path; posix_spawn
  // expects a null after the last one.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading, or the pipe would never report its end
  // and each run would last until the limit.
  writeEnd.reset();
  if (spawned != 0) {
    // posix_spawn returns the error number itself, so errno is not consulted.
    run.error = std::strerror(spawned);
    return run;
  }

  const auto deadline = start + limit;
  bool timedOut = false;
  char buffer[65536];
  for (;;) {
    // The time left is worked out anew each round, so a helper that trickles output cannot stretch
    // the limit. Less than a whole millisecond rounds down to 0 and counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd entry = {readEnd.get(), POLLIN, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      // Zero means that poll ran out of time; a negative value is an error of poll and is not
      // reported as a timeout.
      timedOut = ready == 0;
      break;
    }
    const ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    run.out.append(buffer, static_cast<size_t>(got));
  }
  // The kill must come before waitpid, which would otherwise wait for a hung helper. The child is
  // not yet reaped, so the pid is still its own.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.took = std::chrono::steady_clock::now() - start;
  run.finished = !timedOut && WIFEXITED(status);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (timedOut) run.error = "no answer within " + secondsText(limit);
  return run;
}

CheckResult checkNameService(const HostSetup& setup, const Deadline& deadline,
                             std::chrono::milliseconds limit) {
  const std::string path = setup.nssHelperPath();
  if (access(path.c_str(), X_OK) != 0) {
    // Saved at once, because building the strings below may change errno.
    const int error = errno;
    return {Verdict::Warn,
            kCheck,
            path + ": " + std::strerror(error),
            "",
            {"install the package (dpkg -i quorvane-host-helpers_*.deb), or from the build tree: "
             "cmake --install build"},
            ""};
  }
  std::string found;
  for (const char* command : {"--users", "--user-groups"}) {
    // The cap is taken afresh for each command, so the second run gets only what the first left of
    // the deadline.
    const HelperRun run = runHelper({path, command}, deadline.cap(limit));
    if (!run.finished || run.exitStatus != 0) {
      // A helper ended by a signal of its own leaves no error text, and shows as "exit status -1".
      const std::string why =
          !run.error.empty() ? run.error : "exit status " + std::to_string(run.exitStatus);
      std::string found = path;
      found.append(" ").append(command).append(" failed: ").append(why);
      return {Verdict::Warn,
              kCheck,
              found,
              "",
              {"try it by hand: " + path + " " + command +
               "; getent passwd and getent group show what the name service holds"},
              ""};
    }
    // Counts line breaks, so "root\nlp\n" is 2 users and an unfinished last line is not counted.
    const auto lines = std::count(run.out.begin(), run.out.end(), '\n');
    if (!found.empty()) found += ", ";
    found += std::to_string(lines) + (command == std::string("--users") ? " users" : " groups") +
             " in " + milliseconds(run.took.count());
  }
  return {Verdict::Ok, kCheck, "quorvane-nss answers: " + found, "", {}, ""};
}

}  // namespace quorvane::doctor
