/*
 * Spawns programs, measures their wall and CPU time, and turns repeated runs into one printed row
 * that compares two commands. compare gets each run from timeRun and applies median at three
 * levels: to a round's runs, to the rounds' ratios and to the wall times of all rounds together. A
 * failed run throws out of timeRun and through compare, so its row is not printed.
 */
#include "ProcessTiming.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorvane::bench {

namespace {

using Clock = std::chrono::steady_clock;

double toSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

Outcome timeRun(const Command& command, const std::vector<std::string>& env, Sink sink,
                std::string* out) {
  std::vector<char*> args, envp;
  for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!command.inputFile.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, command.inputFile.c_str(), O_RDONLY,
                                     0);
  }
  if (sink == Sink::kPipe) {
    // Close-on-exec keeps both original pipe ends out of the child; the dup2 below gives it a
    // stdout copy without that flag.
    if (pipe2(fds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw std::runtime_error("pipe");
    }
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = Clock::now();
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read would never report end of file.
  if (fds[1] >= 0) close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) close(fds[0]);
    throw std::runtime_error("cannot start " + command.argv[0]);
  }
  size_t bytes = 0;
  // The pipe is drained before the wait, since a child blocked on a full pipe could not exit.
  // Under kDevNull, fds[0] is still -1 and bytes stays 0.
  if (fds[0] >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        bytes += static_cast<size_t>(n);
        if (out) out->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fds[0]);
  }
  int status = 0;
  struct rusage usage = {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // A child killed by a signal fails the first test, whatever status was expected.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != command.expectedStatus) {
    std::string what;
    for (const auto& a : command.argv) what += (what.empty() ? "" : " ") + a;
    throw std::runtime_error(what + " ended unexpectedly");
  }
  return {seconds, toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime), bytes};
}

// Sorts its own copy. An even count averages the two middle values: {1, 2, 4, 8} gives 3. The
// input must not be empty.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// nth_element settles only the middle position, without a full sort: {4, 1, 3, 2} has middle index
// 2 and gives 3. The input must not be empty.
double upperMedian(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

void compare(const Comparison& c, const std::vector<std::string>& env, int rounds, int runs,
             Columns columns) {
  std::vector<double> wallRatios, cpuRatios, oursWall, peerWall;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> a, b, aCpu, bCpu;
    for (int i = 0; i < runs; ++i) {
      // Four runs go ours, peer, peer, ours, ours, peer, peer, ours, so neither side always has
      // the first turn.
      const bool oursFirst = i % 2 == 0;
      const Outcome first = timeRun(oursFirst ? c.ours : c.peer, env, c.sink);
      const Outcome second = timeRun(oursFirst ? c.peer : c.ours, env, c.sink);
      const Outcome& ours = oursFirst ? first : second;
      const Outcome& peer = oursFirst ? second : first;
      a.push_back(ours.seconds);
      b.push_back(peer.seconds);
      aCpu.push_back(ours.cpuSeconds);
      bCpu.push_back(peer.cpuSeconds);
    }
    wallRatios.push_back(median(a) / median(b));
    // rusage has a coarse tick on some kernels; a zero peer median gives no ratio.
    if (median(bCpu) > 0) cpuRatios.push_back(median(aCpu) / median(bCpu));
    oursWall.insert(oursWall.end(), a.begin(), a.end());
    peerWall.insert(peerWall.end(), b.begin(), b.end());
  }
  const double ratio = median(wallRatios);
  char goal[48] = "";
  if (c.goal > 0) {
    std::snprintf(goal, sizeof goal, "goal <= %.1fx %s", c.goal,
                  ratio <= c.goal ? "met" : "MISSED");
  }
  // The milliseconds are medians over the runs of all rounds, so their quotient can differ from
  // the printed ratio, which is the median of the per-round ratios. The CPU column shows 0.00 when
  // no round gave a ratio.
  std::printf("  %-*s %-9s %8.2f %*.2f %7.2fx %7.2fx  %s\n", columns.what, c.what.c_str(),
              c.sink == Sink::kPipe ? "pipe" : "/dev/null", median(oursWall) * 1e3, columns.peer,
              median(peerWall) * 1e3, ratio, cpuRatios.empty() ? 0.0 : median(cpuRatios), goal);
  std::fflush(stdout);
}

bool parseRoundsAndRuns(int argc, char** argv, int& rounds, int& runs) {
  // atoi yields 0 for text that is not a number, so such an argument also ends in the usage line.
  rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  runs = argc > 2 ? std::atoi(argv[2]) : 10;
  if (rounds < 1 || runs < 1) {
    std::fprintf(stderr, "usage: %s [rounds >= 1] [runs-per-round >= 1]\n", argv[0]);
    return false;
  }
  return true;
}

std::string makeScratchDir(const std::string& prefix) {
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
  std::vector<char> pattern;
  const std::string text = "/tmp/" + prefix + ".XXXXXX";
  pattern.assign(text.begin(), text.end());
  pattern.push_back('\0');
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return {};
  }
  return pattern.data();
}

}  // namespace quorvane::bench
