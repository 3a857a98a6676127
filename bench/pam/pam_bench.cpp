// Whole-process time of one verification by quorvane-pam against pamtester, both under
// pam_wrapper with the same pam_matrix service (auth and account) and nss_wrapper files.
// Each program reads its answers from a file on standard input. Standard output goes either
// to a pipe that this process drains, as the server reads it, or to /dev/null, which leaves
// only the program's own cost: quorvane-pam flushes its reply before the process winds down,
// which wakes the reader while the child still runs, where pamtester's buffered output
// arrives at exit. Runs of the two commands alternate
// (ABBA) within each round; every round gives the ratio of the two medians, and the median
// of those ratios is reported, for wall time and for the child's CPU time.
//
//   pam_bench [rounds] [runs-per-round]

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
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Command {
  std::vector<std::string> argv;
  std::string inputFile;
  int expectedStatus;
};

struct Outcome {
  double seconds;     // wall time, spawn to reaped
  double cpuSeconds;  // the child's user plus system time
  std::string out;
};

double toSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

enum class Sink { kPipe, kDevNull };

Outcome timeRun(const Command& command, const std::vector<std::string>& env,
                Sink sink = Sink::kPipe) {
  std::vector<char*> args, envp;
  for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, command.inputFile.c_str(), O_RDONLY, 0);
  if (sink == Sink::kPipe) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = Clock::now();
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + command.argv[0]);
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != command.expectedStatus) {
    throw std::runtime_error(command.argv[0] + " ended unexpectedly");
  }
  return {seconds, toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime), std::move(out)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Comparison {
  std::string what;
  Command ours;
  std::string oursReply;
  Command peer;
  Sink sink;
  double goal;  // 0: for information only
};

void compare(const Comparison& c, const std::vector<std::string>& env, int rounds, int runs) {
  // Warms the page cache and checks that both reach the verdict they should.
  if (timeRun(c.ours, env).out != c.oursReply) throw std::runtime_error(c.what + ": wrong reply");
  timeRun(c.peer, env);

  std::vector<double> wallRatios, cpuRatios, oursWall, peerWall;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> a, b, aCpu, bCpu;
    for (int i = 0; i < runs; ++i) {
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
  std::printf("  %-22s %-9s %8.2f %10.2f %7.2fx %7.2fx  %s\n", c.what.c_str(),
              c.sink == Sink::kPipe ? "pipe" : "/dev/null", median(oursWall) * 1e3,
              median(peerWall) * 1e3, ratio, cpuRatios.empty() ? 0.0 : median(cpuRatios), goal);
  std::fflush(stdout);
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  if (rounds < 1 || runs < 1) {
    std::fprintf(stderr, "usage: %s [rounds >= 1] [runs-per-round >= 1]\n", argv[0]);
    return 2;
  }

  char pattern[] = "/tmp/quorvane-pam-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  int status = 0;
  try {
    std::filesystem::create_directory(dir / "services");
    writeText(dir / "services/other", "");
    const std::string matrix = std::string(QUORVANE_PAM_WRAPPER_MODULES) +
                               "/pam_matrix.so passdb=" + (dir / "passdb").string();
    writeText(dir / "services/quorvane",
              "auth required " + matrix + "\naccount required " + matrix + "\n");
    writeText(dir / "passdb", "alice:s3cr3t-Pa55:quorvane\n");
    writeText(dir / "passwd", "alice:x:1000:1000:Alice:/home/alice:/bin/sh\n");
    writeText(dir / "group", "users:x:100:alice\n");
    writeText(dir / "ours-valid", "alice\ns3cr3t-Pa55\n");
    writeText(dir / "peer-valid", "s3cr3t-Pa55\n");
    writeText(dir / "ours-wrong", "alice\nnot-the-password\n");
    writeText(dir / "peer-wrong", "not-the-password\n");

    const std::vector<std::string> env = {
        std::string("LD_PRELOAD=") + QUORVANE_PAM_WRAPPER_LIB + " " + QUORVANE_NSS_WRAPPER_LIB,
        "PAM_WRAPPER=1",
        "PAM_WRAPPER_SERVICE_DIR=" + (dir / "services").string(),
        "PAM_WRAPPER_USE_SYSLOG=1",
        "NSS_WRAPPER_PASSWD=" + (dir / "passwd").string(),
        "NSS_WRAPPER_GROUP=" + (dir / "group").string(),
        "PATH=/usr/bin:/bin",
        "LC_ALL=C"};
    const std::vector<std::string> pamtester = {QUORVANE_PAMTESTER, "quorvane", "alice",
                                                "authenticate", "acct_mgmt"};

    std::printf("%d rounds of %d runs per program. ms: median wall time, spawn to exit.\n", rounds,
                runs);
    std::printf(
        "ratio: median over rounds of quorvane-pam/pamtester wall medians; cpu: the same for "
        "user+system time.\n\n");
    std::printf("  %-22s %-9s %8s %10s %8s %8s\n", "verification", "stdout", "ours", "pamtester",
                "ratio", "cpu");
    const Command oursValid{{QUORVANE_PAM_PROGRAM}, (dir / "ours-valid").string(), 0};
    const Command peerValid{pamtester, (dir / "peer-valid").string(), 0};
    const Command oursWrong{{QUORVANE_PAM_PROGRAM}, (dir / "ours-wrong").string(), 0};
    const Command peerWrong{pamtester, (dir / "peer-wrong").string(), 1};
    const std::string valid = "{\"valid\" : true}\n";
    const std::string wrong = "{\"valid\" : false, \"error\" : \"Authentication failure\"}\n";
    for (Sink sink : {Sink::kPipe, Sink::kDevNull}) {
      compare({"valid credentials", oursValid, valid, peerValid, sink, 1.0}, env, rounds, runs);
      compare({"wrong password", oursWrong, wrong, peerWrong, sink, 0}, env, rounds, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pam_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
