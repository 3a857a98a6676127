// Whole-process time of quorvane-nss against getent, both run under nss_wrapper over the same
// generated passwd and group files. Runs of the two commands alternate (ABBA) within each
// round; every round gives the ratio of the two medians, and the median of those ratios is
// reported, for wall time and for the child's CPU time.
//
// Standard output goes either to a pipe that this process drains, as the server reads it, or
// to /dev/null, which leaves only the program's own cost. quorvane-nss flushes every line, so
// it makes one write(2) per line where getent makes one per 4 KiB; through a pipe every one
// of those writes can also wake the reader.
//
//   nss_bench [rounds] [runs-per-round]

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

struct Database {
  std::string label;
  int users;
  int groups;
  double goal;
  std::string passwdFile;
  std::string groupFile;
};

// Users spread over the groups by primary group; each group also lists ten members, so
// --user-group-members writes about twenty lines on the large database.
void writeDatabase(Database& db, const std::filesystem::path& dir) {
  db.passwdFile = (dir / (db.label + ".passwd")).string();
  db.groupFile = (dir / (db.label + ".group")).string();
  std::ofstream passwd(db.passwdFile), group(db.groupFile);
  for (int i = 0; i < db.users; ++i) {
    passwd << "user" << i << ":x:" << 10000 + i << ":" << 20000 + i % db.groups << ":User Number "
           << i << ",Room " << i % 50 << ",555-" << i << ",:/home/user" << i << ":/bin/bash\n";
  }
  for (int g = 0; g < db.groups; ++g) {
    group << "group" << g << ":x:" << 20000 + g << ":";
    for (int k = 0; k < 10; ++k) group << (k ? "," : "") << "user" << (g * 7 + k * 13) % db.users;
    group << "\n";
  }
  if (!passwd.flush() || !group.flush()) throw std::runtime_error("cannot write the database");
}

enum class Sink { kPipe, kDevNull };

struct Outcome {
  double seconds;     // wall time, spawn to reaped
  double cpuSeconds;  // the child's user plus system time
  size_t bytes;       // what arrived through the pipe
};

double toSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

Outcome timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                Sink sink) {
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (sink == Sink::kPipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = Clock::now();
  pid_t pid;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (fds[1] >= 0) close(fds[1]);
  if (rc != 0) {
    if (fds[0] >= 0) close(fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  size_t bytes = 0;
  if (fds[0] >= 0) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n > 0) {
        bytes += static_cast<size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    close(fds[0]);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(argv[0] + " " + argv[1] + " failed");
  }
  return {seconds, toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime), bytes};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Comparison {
  std::string what;
  std::vector<std::string> ours;
  std::vector<std::string> peer;
  Sink sink;
  double goal;  // 0: for information only
};

void compare(const Comparison& c, const std::vector<std::string>& env, int rounds, int runs) {
  // Warms the page cache and checks that both answer.
  if (timeRun(c.ours, env, Sink::kPipe).bytes == 0 ||
      timeRun(c.peer, env, Sink::kPipe).bytes == 0) {
    throw std::runtime_error(c.what + ": no output");
  }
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
  std::printf("  %-34s %-9s %8.2f %8.2f %7.2fx %7.2fx  %s\n", c.what.c_str(),
              c.sink == Sink::kPipe ? "pipe" : "/dev/null", median(oursWall) * 1e3,
              median(peerWall) * 1e3, ratio, cpuRatios.empty() ? 0.0 : median(cpuRatios), goal);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  if (rounds < 1 || runs < 1) {
    std::fprintf(stderr, "usage: %s [rounds >= 1] [runs-per-round >= 1]\n", argv[0]);
    return 2;
  }

  char pattern[] = "/tmp/quorvane-nss-bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = pattern;
  int status = 0;
  try {
    std::vector<Database> databases = {{"small", 100, 20, 1.1, "", ""},
                                       {"large", 10000, 1000, 1.5, "", ""}};
    std::printf("%d rounds of %d runs per program. ms: median wall time, spawn to exit.\n", rounds,
                runs);
    std::printf(
        "ratio: median over rounds of quorvane/getent wall medians; cpu: the same for "
        "user+system time.\n");
    const std::string nss = QUORVANE_NSS_PROGRAM, getent = QUORVANE_GETENT;
    for (auto& db : databases) {
      writeDatabase(db, dir);
      const std::vector<std::string> env = {std::string("LD_PRELOAD=") + QUORVANE_NSS_WRAPPER_LIB,
                                            "NSS_WRAPPER_PASSWD=" + db.passwdFile,
                                            "NSS_WRAPPER_GROUP=" + db.groupFile,
                                            "PATH=/usr/bin:/bin", "LC_ALL=C"};
      std::printf("\n%s database: %d users, %d groups\n", db.label.c_str(), db.users, db.groups);
      std::printf("  %-34s %-9s %8s %8s %8s %8s\n", "quorvane-nss vs getent", "stdout", "ours",
                  "getent", "ratio", "cpu");
      const std::vector<std::string> users = {nss, "--users"};
      const std::vector<std::string> members = {nss, "--user-group-members", "group5"};
      const std::vector<std::string> passwd = {getent, "passwd"}, group = {getent, "group"};
      for (Sink sink : {Sink::kPipe, Sink::kDevNull}) {
        compare({"--users vs passwd", users, passwd, sink, db.goal}, env, rounds, runs);
        // Its last pass enumerates passwd, which dominates on the large database.
        compare({"--user-group-members G vs passwd", members, passwd, sink, db.goal}, env, rounds,
                runs);
      }
      compare({"--user-group-members G vs group", members, group, Sink::kPipe, 0}, env, rounds,
              runs);
      compare({"--user-groups vs group", {nss, "--user-groups"}, group, Sink::kPipe, 0}, env,
              rounds, runs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nss_bench: %s\n", e.what());
    status = 1;
  }
  std::filesystem::remove_all(dir);
  return status;
}
